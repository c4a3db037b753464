// SetStatus under the region's lock: the per-page Info write and an echoed Done, over the port
// doubles and over a real POSIX region and flock.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "app/quillet_app.h"
#include "common/text_conversion.h"
#include "platform/posix/shared_memory_posix.h"
#include "settings/status.h"
#include "support/fake_ports.h"

namespace {

using quillet_core::QuilletApp;

// Swallows the echoed lines so that only the formatting is measured.
class NullConsole : public quillet_core::platform::Console {
 public:
  void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

// The doubles' ports with a null console and the given shared memory.
struct BenchPorts {
  explicit BenchPorts(quillet_core::platform::SharedMemory& shm)
      : ports{console,     fake.clock,   fake.files,       fake.module,
              shm,         fake.spooler, fake.launcher,    fake.runLoop,
              fake.loader, fake.shell,   fake.userSettings} {}
  quillet_test::FakePorts fake;
  NullConsole console;
  quillet_core::platform::Ports ports;
};

// Makes the private region and puts a default record (magic "CORV") into it.
bool PrepareRegion(QuilletApp& app) {
  if (!app.sharedMem.Create())
    return false;
  return app.sharedMem.RunLocked([&] {
    std::byte* record = app.sharedMem.Record();
    if (record == nullptr)
      return false;
    std::memcpy(record, &app.settings, sizeof app.settings);
    return true;
  });
}

// One status write per iteration.
void RunStatusWrites(benchmark::State& state, quillet_core::platform::SharedMemory& shm,
                     quillet_protocol::JobStatus status) {
  BenchPorts bench(shm);
  QuilletApp app(bench.ports);
  if (!PrepareRegion(app)) {
    state.SkipWithError("no region");
    return;
  }
  QuilletApp::PrintJob job{42, 0};
  for (auto _ : state) {
    ++job.pagesPrinted;
    benchmark::DoNotOptimize(quillet_core::SetStatus(app, status, &job));
  }
}

void BM_SetStatusInfo_Fake(benchmark::State& state) {
  quillet_test::FakeSharedMemory shm;
  RunStatusWrites(state, shm, quillet_protocol::Info);
}
BENCHMARK(BM_SetStatusInfo_Fake);

void BM_SetStatusDoneEchoed_Fake(benchmark::State& state) {
  quillet_test::FakeSharedMemory shm;
  RunStatusWrites(state, shm, quillet_protocol::Done);
}
BENCHMARK(BM_SetStatusDoneEchoed_Fake);

void BM_SetStatusInfo_Posix(benchmark::State& state) {
  quillet_core::posix::PosixSharedMemory shm;
  RunStatusWrites(state, shm, quillet_protocol::Info);
}
BENCHMARK(BM_SetStatusInfo_Posix);

void BM_SetStatusDoneEchoed_Posix(benchmark::State& state) {
  quillet_core::posix::PosixSharedMemory shm;
  RunStatusWrites(state, shm, quillet_protocol::Done);
}
BENCHMARK(BM_SetStatusDoneEchoed_Posix);

// The floor on this machine: the two flock calls of one status write and nothing else.
void BM_FlockPairOnly_Posix(benchmark::State& state) {
  quillet_core::posix::PosixSharedMemory shm;
  const std::string name = "quillet_bench_floor_" + std::to_string(::getpid());
  auto lock = shm.OpenLock(quillet_common::Utf8ToWide(name), true, {});
  if (lock == nullptr) {
    state.SkipWithError("no lock");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(lock->Acquire());
    lock->Release();
  }
}
BENCHMARK(BM_FlockPairOnly_Posix);

}  // namespace
