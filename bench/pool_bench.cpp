// Conversions at once through the printer's pool against the same conversions lined up in one
// queue, and against one conversion alone: quillet-convert -j N on N documents, a private print
// server (at the log level of an installed one) with two printers installed by the real
// installer, "Corvane PDF Printer" with its pool (one member queue per processor) and
// "Quillet One Queue" without (QUILLET_POOL_MEMBERS=0).
//
// Arguments: conversions at once, pages per document, pool (1) or one queue (0). Counters:
//   conversions/s   whole conversions per second (items_per_second)
//   vs_linear       conversions/s over N times those of one conversion alone through the same
//                   printer in the same run: 1 would be linear; shown for N > 1 once N = 1 ran
//   misrouted       PDFs that are not their own document (read back with pdftotext): must be 0
//   cupsd_ms        the print server's CPU time per conversion (its reaped backends included)
//   scheduler_ms    the scheduler's own part of it, which its one thread spends and no pool
//                   spreads (the floor's jobs have it too)
//   scheduler_bound the highest vs_linear that allows: 1000 / scheduler_ms jobs a second over
//                   N times the rate of one alone
//   cpu_ms          all CPU time per conversion: the server, its backends, quillet-convert and
//                   the modules; N times it over the processors free is the floor of a run
//                   of N on a machine that others share
//
// The print system's own floor, BM_LpAtOnce: N `lp` at once of the same documents to the pool's
// member queues (the Nth beyond the pool's size shares a member, as a conversion then does), each
// job taken whole by a listener in the benchmark, against one alone; vs_linear as above. Its jobs
// pass through the same scheduler, backend and job stream as the conversions' do, so the
// conversions' vs_linear can come near its own and no further.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/job_stream_spool.h"
#include "protocol/printer_pool.h"
#include "spool/job_stream.h"

#include "support/child_process.h"
#include "support/file_reading.h"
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

constexpr const char* kPooled = "Corvane PDF Printer";
constexpr const char* kOneQueue = "Quillet One Queue";

// The print server with both printers, shared by every benchmark of the run.
struct Printers {
  Printers() {
    bin = TestEnv("QUILLET_TEST_BIN_DIR");
    cupsd.SetLogLevel("warn");
    if (!PrivateCupsd::Installed() || !cupsd.Start())
      return;
    env = quillet_test::PrivateInstallEnvironment(cupsd, dir.path());
    std::vector<std::string> onePool = env;
    onePool.push_back("QUILLET_POOL_MEMBERS=0");
    ready = Install(kPooled, env) && Install(kOneQueue, onePool);
    if (!ready)
      return;
    // The floor's lp and its listener work in this process.
    for (const std::string& entry : env) {
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    cupsd.UseInThisProcess();
  }
  bool Install(const char* name, const std::vector<std::string>& environment) const {
    return RunChild(bin + "/PDFConverter/install", {"/s", name}, WithEnvironment(environment, 120))
               .exitStatus == 0;
  }
  // The CPU time of the server and of the backends it has reaped so far, in milliseconds (its
  // /proc entry, found by its configuration).
  double ServerCpuMs() const { return ServerTicksMs(true); }
  // The scheduler's own CPU time, without its backends': what its one thread spends.
  double SchedulerCpuMs() const { return ServerTicksMs(false); }
  // The server's CPU time in milliseconds, with that of its reaped children or without.
  double ServerTicksMs(bool withChildren) const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string words = quillet_test::ReadFile(entry.path() / "cmdline");
      if (words.find(cupsd.root() + "/cupsd.conf") == std::string::npos ||
          words.find("cupsd") == std::string::npos)
        continue;
      std::string text = quillet_test::ReadFile(entry.path() / "stat");
      text = text.substr(text.rfind(')') + 2);  // after the name, which may hold blanks
      std::istringstream fields(text);
      std::string field;
      long ticks = 0;
      const int last = withChildren ? 17 : 15;  // utime, stime; cutime, cstime
      for (int i = 3; fields >> field && i <= last; ++i) {
        if (i >= 14)
          ticks += std::stol(field);
      }
      return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return 0;
  }
  TempDir dir;
  PrivateCupsd cupsd;
  std::string bin;
  std::vector<std::string> env;
  bool ready = false;
};

Printers& ThePrinters() {
  static Printers printers;
  return printers;
}

// Conversions per second of one conversion alone, by pages and printer, as measured in this run.
std::map<std::pair<long, long>, double>& Alone() {
  static std::map<std::pair<long, long>, double> rates;
  return rates;
}

// The CPU time of this process's waited-for children and theirs, in milliseconds.
double ChildrenCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_ConversionsAtOnce(benchmark::State& state) {
  Printers& p = ThePrinters();
  if (!p.ready)
    return state.SkipWithError("no print server with the PDF printers");
  const int count = static_cast<int>(state.range(0));
  const int pages = static_cast<int>(state.range(1));
  const bool pooled = state.range(2) != 0;
  const std::string tag =
      std::to_string(count) + "-" + std::to_string(pages) + "-" + std::to_string(state.range(2));
  const std::string out = p.dir.path() + "/out-" + tag;
  std::filesystem::create_directories(out);
  std::vector<std::string> arguments = {
      "-q",     "-j",        std::to_string(count),        "--method",
      "batch",  "--printer", pooled ? kPooled : kOneQueue, "-o",
      out + "/"};
  std::vector<std::string> labels;
  for (int i = 0; i < count; ++i) {
    labels.push_back("Doc" + std::to_string(i) + "x");
    arguments.push_back(p.dir.Write("in-" + tag + "-" + std::to_string(i) + ".pdf",
                                    MakePdf(pages, 612, 792, labels.back())));
  }
  int misrouted = 0;
  double toolCpuMs = 0;  // quillet-convert and its modules
  const double cpuBefore = p.ServerCpuMs();
  const double schedulerBefore = p.SchedulerCpuMs();
  for (auto _ : state) {
    const double toolBefore = ChildrenCpuMs();
    const ChildResult run =
        RunChild(p.bin + "/quillet-convert", arguments, WithEnvironment(p.env, 300));
    toolCpuMs += ChildrenCpuMs() - toolBefore;
    if (run.exitStatus != 0)
      return state.SkipWithError(("quillet-convert failed: " + run.err).c_str());
    state.PauseTiming();
    for (int i = 0; i < count; ++i) {
      const std::string pdf = out + "/in-" + tag + "-" + std::to_string(i) + ".pdf";
      const std::string text = RunChild("/usr/bin/pdftotext", {pdf, "-"}).out;
      // Its own label on its first page, no other document's ("Doc1x" is not in "Doc11x").
      bool own = text.find(labels[static_cast<std::size_t>(i)] + " 1") != std::string::npos;
      for (int j = 0; own && j < count; ++j)
        own = j == i || text.find(labels[static_cast<std::size_t>(j)] + " ") == std::string::npos;
      misrouted += own ? 0 : 1;
      std::filesystem::remove(pdf);
    }
    state.ResumeTiming();
  }
  const double conversions = static_cast<double>(state.iterations()) * count;
  state.SetItemsProcessed(static_cast<std::int64_t>(conversions));
  state.counters["misrouted"] = misrouted;
  const double serverCpuMs = p.ServerCpuMs() - cpuBefore;
  state.counters["cupsd_ms"] = serverCpuMs / conversions;
  state.counters["scheduler_ms"] = (p.SchedulerCpuMs() - schedulerBefore) / conversions;
  state.counters["cpu_ms"] = (serverCpuMs + toolCpuMs) / conversions;
}

// The queue of the pooled printer, and how many members the installer gave it (its lock files).
constexpr const char* kPooledQueue = "Corvane_PDF_Printer";
int PoolMembers() {
  const std::string folder = quillet_protocol::ListenerFolderPath(
      quillet_protocol::SpoolDirectoryFrom(std::getenv(quillet_protocol::SPOOL_DIR_VARIABLE)),
      kPooledQueue);
  int members = 0;
  while (members < quillet_protocol::MAX_POOL_MEMBERS &&
         std::filesystem::exists(folder + "/" + quillet_protocol::PoolLockName(members + 1)))
    ++members;
  return members;
}

void BM_LpAtOnce(benchmark::State& state) {
  Printers& p = ThePrinters();
  if (!p.ready)
    return state.SkipWithError("no print server with the PDF printers");
  const int count = static_cast<int>(state.range(0));
  const int pages = static_cast<int>(state.range(1));
  const int members = PoolMembers();
  if (members == 0)
    return state.SkipWithError("the printer has no pool");
  std::vector<std::string> inputs;
  for (int i = 0; i < count; ++i) {
    inputs.push_back(p.dir.Write("lp-" + std::to_string(count) + "-" + std::to_string(i) + ".pdf",
                                 MakePdf(pages, 612, 792, "Doc" + std::to_string(i) + "x")));
  }
  std::string error;
  const auto listener = quillet_printer::JobListener::Open(kPooledQueue, error);
  if (!listener || !listener->ClaimAllJobs(true))
    return state.SkipWithError(("no listener: " + error).c_str());
  const double schedulerBefore = p.SchedulerCpuMs();
  for (auto _ : state) {
    std::vector<int> submitted(static_cast<std::size_t>(count), -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      const std::string queue = quillet_protocol::PoolMemberQueue(kPooledQueue, i % members + 1);
      clients.emplace_back([&, i, queue] {
        submitted[static_cast<std::size_t>(i)] =
            p.cupsd.SubmitJob(queue, inputs[static_cast<std::size_t>(i)]);
      });
    }
    int delivered = 0;
    while (delivered < count) {
      pollfd fd{listener->fd(), POLLIN, 0};
      if (::poll(&fd, 1, 30000) <= 0)
        break;
      for (const auto& event : listener->Pump()) {
        if (std::holds_alternative<quillet_printer::JobFinished>(event)) {
          // The backend reports the job done only once it is confirmed.
          listener->Confirm(quillet_printer::JobIdOf(event), true, "");
          ++delivered;
        }
      }
    }
    for (std::thread& client : clients)
      client.join();
    if (delivered < count || std::find(submitted.begin(), submitted.end(), -1) != submitted.end())
      return state.SkipWithError("an lp job was not delivered");
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["scheduler_ms"] =
      (p.SchedulerCpuMs() - schedulerBefore) / static_cast<double>(state.iterations() * count);
}

BENCHMARK(BM_LpAtOnce)
    ->ArgNames({"at_once", "pages"})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Keeps the rate of one conversion alone, and adds vs_linear to the runs of many at once.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // A table without colours, so that it reads the same in a file.
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown = runs;
    for (Run& run : shown) {
      long count = 0, pages = 0, pooled = 0;
      // The floor's runs (no pool argument) are kept apart from the conversions' by pool -1.
      const int read = std::sscanf(run.run_name.args.c_str(), "at_once:%ld/pages:%ld/pool:%ld",
                                   &count, &pages, &pooled);
      if (read < 2)
        continue;
      if (read == 2)
        pooled = -1;
      // The adjusted time is that of one iteration, in the run's unit.
      const double rate = static_cast<double>(count) / run.GetAdjustedRealTime() *
                          benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (count == 1) {
        Alone()[{pages, pooled}] = rate;
        run.counters["vs_linear"] = 1;
      } else if (const auto alone = Alone().find({pages, pooled}); alone != Alone().end()) {
        const double linear = static_cast<double>(count) * alone->second;
        run.counters["vs_linear"] = rate / linear;
        // The scheduler does its part of every job on its one thread: it finishes at most
        // 1000 / scheduler_ms jobs a second, however many run at once.
        if (const auto scheduler = run.counters.find("scheduler_ms");
            scheduler != run.counters.end() && scheduler->second.value > 0) {
          run.counters["scheduler_bound"] =
              std::min(1.0, 1000.0 / scheduler->second.value / linear);
        }
      }
    }
    ConsoleReporter::ReportRuns(shown);
  }
};

BENCHMARK(BM_ConversionsAtOnce)
    ->ArgNames({"at_once", "pages", "pool"})
    ->Args({1, 1, 0})
    ->Args({16, 1, 0})
    ->Args({1, 1, 1})
    ->Args({2, 1, 1})
    ->Args({4, 1, 1})
    ->Args({8, 1, 1})
    ->Args({16, 1, 1})
    ->Args({1, 50, 0})
    ->Args({16, 50, 0})
    ->Args({1, 50, 1})
    ->Args({16, 50, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
