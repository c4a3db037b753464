// Whole conversions through the module against the floor of the same print path without it:
// the file submitted with lp to the same queue, received whole from the backend by a listener
// in this process. A private print server with the PDF printer installed by the real installer.
#include <cups/cups.h>
#include <poll.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "spool/job_stream.h"
#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/private_cupsd.h"
#include "support/sample_pdf.h"

namespace {

using quillet_test::ChildResult;
using quillet_test::MakePdf;
using quillet_test::PrivateCupsd;
using quillet_test::RunChild;
using quillet_test::TempDir;
using quillet_test::TestEnv;
using quillet_test::WithEnvironment;

// One print server with the printer installed, shared by all benchmarks of the run; the
// benchmark's own CUPS clients (lp, the listener) use it too.
struct Printer {
  Printer()
      : installed("warn"),
        bin(TestEnv("QUILLET_TEST_BIN_DIR")),
        dir(installed.files()),
        env(installed.environment()),
        cupsd(installed.cupsd()),
        ready(installed.ready()) {
    if (!ready)
      return;
    for (const std::string& e : env) {
      const auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    cupsd.UseInThisProcess();
  }
  quillet_test::InstalledPrinter installed;
  std::string bin;
  const TempDir& dir;
  const std::vector<std::string>& env;
  const PrivateCupsd& cupsd;
  bool ready;
};

Printer& ThePrinter() {
  static Printer printer;
  return printer;
}

// Writes the module's configuration for converting `input` (BatchConvert) with the page
// settings `page` (JSON members, each followed by a comma); its path, or "" when it cannot.
std::string WriteConfig(const std::string& input, const std::string& output,
                        const std::string& page = "") {
  const std::string config = input + ".json";
  std::FILE* f = std::fopen(config.c_str(), "w");
  if (f == nullptr)
    return "";
  std::fprintf(f, "{%s\"printing-method\": 1, \"input-file\": \"%s\", \"output-file\": \"%s\"}",
               page.c_str(), input.c_str(), output.c_str());
  std::fclose(f);
  return config;
}

// Converts one document through the module (BatchConvert); false when it did not make the PDF.
bool ConvertThroughModule(const Printer& p, const std::string& input, const std::string& output,
                          const std::string& page = "") {
  const std::string config = WriteConfig(input, output, page);
  if (config.empty())
    return false;
  const ChildResult run =
      RunChild(p.bin + "/QuilletModule", {"--config-file=" + config}, WithEnvironment(p.env, 300));
  return run.exitStatus == 0;
}

// The module's peak resident set size in kB for one conversion (GNU time's count), 0 when it
// cannot be measured.
long ModulePeakKb(const Printer& p, const std::string& input, const std::string& output,
                  const std::string& page) {
  const std::string config = WriteConfig(input, output, page);
  const ChildResult run = RunChild(
      "/usr/bin/time", {"-f", "peak %M", p.bin + "/QuilletModule", "--config-file=" + config},
      WithEnvironment(p.env, 300));
  const std::size_t at = run.err.rfind("peak ");
  return run.exitStatus == 0 && at != std::string::npos ? std::atol(run.err.c_str() + at + 5) : 0;
}

void BM_ModuleConversion(benchmark::State& state) {
  Printer& p = ThePrinter();
  if (!p.ready)
    return state.SkipWithError("no print server with the PDF printer");
  const std::string input = p.dir.Write("in-" + std::to_string(state.range(0)) + ".pdf",
                                        MakePdf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    if (!ConvertThroughModule(p, input, p.dir.path() + "/out.pdf")) {
      return state.SkipWithError("the conversion failed");
    }
  }
}
BENCHMARK(BM_ModuleConversion)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: lp submits the same file to the same queue; a listener here takes the whole PDF.
void BM_LpToBackendFloor(benchmark::State& state) {
  Printer& p = ThePrinter();
  if (!p.ready)
    return state.SkipWithError("no print server with the PDF printer");
  const std::string input = p.dir.Write("floor-" + std::to_string(state.range(0)) + ".pdf",
                                        MakePdf(static_cast<int>(state.range(0))));
  std::string error;
  auto listener = quillet_printer::JobListener::Open("Corvane_PDF_Printer", error);
  if (!listener || !listener->ClaimAllJobs(true))
    return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    if (p.cupsd.SubmitJob("Corvane_PDF_Printer", input) < 0)
      return state.SkipWithError("lp");
    bool finished = false;
    while (!finished) {
      pollfd fd{listener->fd(), POLLIN, 0};
      if (poll(&fd, 1, 30000) <= 0)
        return state.SkipWithError("no job arrived");
      for (const auto& event : listener->Pump()) {
        if (std::holds_alternative<quillet_printer::JobFinished>(event)) {
          // The backend reports the job done only once it is confirmed.
          listener->Confirm(quillet_printer::JobIdOf(event), true, "");
          finished = true;
        }
      }
    }
  }
}
BENCHMARK(BM_LpToBackendFloor)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sixteen conversions at once, each its own module process and its own PDF.
void BM_SixteenAtOnce(benchmark::State& state) {
  Printer& p = ThePrinter();
  if (!p.ready)
    return state.SkipWithError("no print server with the PDF printer");
  std::vector<std::string> inputs;
  for (int i = 0; i < 16; ++i) {
    inputs.push_back(p.dir.Write("many-" + std::to_string(i) + ".pdf", MakePdf(1 + i % 4)));
  }
  for (auto _ : state) {
    std::atomic<int> good = 0;
    std::vector<std::thread> runs;
    for (int i = 0; i < 16; ++i) {
      runs.emplace_back([&, i] {
        const std::string out = p.dir.path() + "/many-" + std::to_string(i) + "-out.pdf";
        const bool made = ConvertThroughModule(p, inputs[i], out);
        const ChildResult info = RunChild("/usr/bin/pdfinfo", {out});
        const std::string pages = "Pages:           " + std::to_string(1 + i % 4) + "\n";
        if (made && info.out.find(pages) != std::string::npos)
          ++good;
      });
    }
    for (auto& run : runs)
      run.join();
    if (good != 16)
      return state.SkipWithError("a conversion went wrong");
  }
}
BENCHMARK(BM_SixteenAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The documents of the paired benchmark, by index.
enum Document { TEXT_1, TEXT_50, PDF_1, PDF_50, PICTURE };

// `lines` lines of plain text, 60 of them to a page.
std::string MakeText(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i)
    text += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";
  return text;
}

// Writes the document into the printer's folder; "" when it cannot be made.
std::string WriteDocument(const Printer& p, Document document) {
  switch (document) {
    case TEXT_1:
      return p.dir.Write("paired-1.txt", MakeText(50));
    case TEXT_50:
      return p.dir.Write("paired-50.txt", MakeText(50 * 60));
    case PDF_1:
      return p.dir.Write("paired-1.pdf", MakePdf(1));
    case PDF_50:
      return p.dir.Write("paired-50.pdf", MakePdf(50));
    case PICTURE: {
      // A Letter page at 150 dpi: 1275 x 1650 pixels.
      const std::string pdf = p.dir.Write("paired-picture.pdf", MakePdf(1));
      const std::string stem = p.dir.path() + "/paired-picture";
      if (RunChild("/usr/bin/pdftoppm", {"-png", "-r", "150", "-singlefile", pdf, stem})
              .exitStatus != 0) {
        return "";
      }
      return stem + ".png";
    }
  }
  return "";
}

// Submits the file with lp and waits until the listener has received its whole job.
bool PrintThroughLp(Printer& p, quillet_printer::JobListener& listener, const std::string& input) {
  if (p.cupsd.SubmitJob("Corvane_PDF_Printer", input) < 0)
    return false;
  for (;;) {
    pollfd fd{listener.fd(), POLLIN, 0};
    if (poll(&fd, 1, 30000) <= 0)
      return false;
    for (const auto& event : listener.Pump()) {
      if (std::holds_alternative<quillet_printer::JobFinished>(event)) {
        // The backend reports the job done only once it is confirmed.
        listener.Confirm(quillet_printer::JobIdOf(event), true, "");
        return true;
      }
    }
  }
}

// Waits, untimed, until the server has no job left in its queues: the job that just reached its
// backend is still being finished by the scheduler, and the next measurement starts on an idle
// server whichever side went first.
void WaitForIdleServer() {
  for (int attempt = 0; attempt < 5000; ++attempt) {
    cups_job_t* jobs = nullptr;
    const int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(active, jobs);
    if (active <= 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// Times `convert` (a conversion through the module) and lp's print of `input`, in turns, each
// starting on an idle server, and sets the counters module_ms and floor_ms (medians) and their
// ratio. False when one failed: the state then says why.
template <typename Convert>
bool MeasureAgainstLpFloor(benchmark::State& state, Printer& p, const std::string& input,
                           Convert convert) {
  std::string error;
  auto listener = quillet_printer::JobListener::Open("Corvane_PDF_Printer", error);
  if (!listener || !listener->ClaimAllJobs(true)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::vector<double> module, floor;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!convert()) {
      state.SkipWithError("the conversion failed");
      return false;
    }
    module.push_back(ms(Clock::now() - start));
    WaitForIdleServer();
    const Clock::time_point middle = Clock::now();
    if (!PrintThroughLp(p, *listener, input)) {
      state.SkipWithError("lp's job did not arrive");
      return false;
    }
    floor.push_back(ms(Clock::now() - middle));
    WaitForIdleServer();
  }
  const double moduleMs = Median(module), floorMs = Median(floor);
  state.counters["module_ms"] = moduleMs;
  state.counters["floor_ms"] = floorMs;
  state.counters["ratio"] = floorMs > 0 ? moduleMs / floorMs : 0;
  return true;
}

// Each iteration converts the document through the module and prints it with lp, in turns,
// so that both see the same machine, each starting on an idle server; the counters are the medians
// in milliseconds and their ratio (the target: at most 1.10 for text and PDF, 1.25 for the
// picture).
void BM_ModuleAgainstLpFloor(benchmark::State& state) {
  Printer& p = ThePrinter();
  if (!p.ready)
    return state.SkipWithError("no print server with the PDF printer");
  const std::string input = WriteDocument(p, static_cast<Document>(state.range(0)));
  if (input.empty())
    return state.SkipWithError("the document cannot be made");
  MeasureAgainstLpFloor(state, p, input, [&] {
    return ConvertThroughModule(p, input, p.dir.path() + "/paired-out.pdf");
  });
}
BENCHMARK(BM_ModuleAgainstLpFloor)
    ->ArgName("document")
    ->DenseRange(TEXT_1, PICTURE)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace

namespace {

// The documents of the long-document benchmark and how they are laid out.
enum LongKind { LONG_TEXT, LONG_PDF };
enum LongLayout { AS_IT_CAME, A4_ON_LETTER, MARGINS, TWO_BY_TWO };

// The module's page settings for a layout (the sheet is Letter throughout).
std::string PageSettings(LongLayout layout) {
  switch (layout) {
    case MARGINS:
      return "\"page-margin-horizontal-mmby10\": 100, \"page-margin-vertical-mmby10\": 100, ";
    case TWO_BY_TWO:
      return "\"scale-option\": 3, \"scale-rows\": 2, \"scale-columns\": 2, ";
    default:
      return "";
  }
}

// Writes the document: a text of 60 lines a page, or a PDF of one line a page, A4 for
// A4_ON_LETTER and Letter (the sheet) otherwise.
std::string WriteLongDocument(const Printer& p, LongKind kind, int pages, LongLayout layout) {
  const std::string stem = "long-" + std::to_string(pages) + (layout == A4_ON_LETTER ? "-a4" : "");
  if (kind == LONG_TEXT)
    return p.dir.Write(stem + ".txt", MakeText(pages * 60));
  return p.dir.Write(stem + ".pdf",
                     layout == A4_ON_LETTER ? MakePdf(pages, 595.28, 841.89) : MakePdf(pages));
}

// Long documents through the module against the lp floor of the same file, in turns as in
// BM_ModuleAgainstLpFloor, passed through and laid out again; `peak_mb` is the module's peak
// resident set size in one more conversion, untimed. Targets: a ratio of at most 1.15 passed
// through and 1.5 laid out again, and at 10,000 pages at most 64 MB above the same kind's 1-page
// peak.
void BM_LongDocumentsAgainstLpFloor(benchmark::State& state) {
  Printer& p = ThePrinter();
  if (!p.ready)
    return state.SkipWithError("no print server with the PDF printer");
  const auto kind = static_cast<LongKind>(state.range(0));
  const auto pages = static_cast<int>(state.range(1));
  const auto layout = static_cast<LongLayout>(state.range(2));
  const std::string input = WriteLongDocument(p, kind, pages, layout);
  const std::string output = p.dir.path() + "/long-out.pdf";
  const std::string page = PageSettings(layout);
  if (!MeasureAgainstLpFloor(state, p, input,
                             [&] { return ConvertThroughModule(p, input, output, page); }))
    return;
  state.counters["peak_mb"] = static_cast<double>(ModulePeakKb(p, input, output, page)) / 1024;
  WaitForIdleServer();
}
BENCHMARK(BM_LongDocumentsAgainstLpFloor)
    ->ArgNames({"kind", "pages", "layout"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int kind : {LONG_TEXT, LONG_PDF}) {
        for (int layout : {AS_IT_CAME, A4_ON_LETTER, MARGINS, TWO_BY_TWO}) {
          if (kind == LONG_TEXT && layout == A4_ON_LETTER)
            continue;  // a text is typeset on the sheet itself
          for (int pages : {1, 10, 100, 1000, 10000})
            b->Args({kind, pages, layout});
        }
      }
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);

}  // namespace
