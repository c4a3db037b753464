// The run's hot path: a page event through the sink into the job table and a status write, and
// a whole scripted run of many page events through the real core with the recording driver.
#include <benchmark/benchmark.h>

#include "protocol/dispids.h"
#include "support/run_fixture.h"

namespace {

namespace dispid = quillet_protocol::dispid;

// Swallows the echoed lines so that only the work is measured.
class NullConsole : public quillet_core::platform::Console {
 public:
  void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

// One page event per iteration, dispatched by the sink map to the tracked job.
void BM_PageEventDispatch(benchmark::State& state) {
  quillet_test::FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  quillet_core::QuilletApp app(fakes.ports, sink);
  quillet_test::OpenPrivateRegion(app);
  sink.app = &app;
  const quillet_core::platform::DispatchValue start[] = {std::int32_t{7}};
  sink.Invoke(dispid::EVENT_START_DOC_POST, start);
  for (auto _ : state) {
    sink.Invoke(dispid::EVENT_PAGE_PRINTED, start);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageEventDispatch);

// A whole run: set-up, BatchConvert firing StartDocPost, N page events and the end, teardown.
void BM_ScriptedRun(benchmark::State& state) {
  const auto pages = static_cast<int>(state.range(0));
  for (auto _ : state) {
    quillet_test::RunFixture run;
    run.layout.record.printingMethod = 1;
    run.fakes.shell.commands[u".txt|print"] = u"editor";
    run.driver.during["method 40"] = [&] {
      run.driver.Fire(dispid::EVENT_START_DOC_POST, 3);
      for (int i = 0; i < pages; ++i)
        run.driver.Fire(dispid::EVENT_PAGE_PRINTED, 3);
      run.driver.Fire(dispid::EVENT_JOB_FINISHED, 3);
    };
    if (run.Run() != 0 || run.Pages() != pages)
      state.SkipWithError("the run went wrong");
  }
  state.SetItemsProcessed(state.iterations() * pages);
}
BENCHMARK(BM_ScriptedRun)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
