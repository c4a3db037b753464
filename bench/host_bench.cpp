// The host library's overhead per conversion: region, start, following, cleanup. Each program is
// run once through quillet_host::Convert and once started directly with a configuration file
// (as a host without the library would); the difference is the host's cost. Target: under 2 ms.
//
// Programs: the tests' stand-in module (a run that publishes ReadyToPrint and Done) and the real
// module (a run that ends at the printer stage, exit status 253, with no print server).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillet/host.h"

extern char** environ;

namespace {

// A folder with the run's input (the stand-in's script) and configuration file.
struct BenchFiles {
  BenchFiles() {
    char pattern[] = "/tmp/quillet-host-bench.XXXXXX";
    dir = ::mkdtemp(pattern);
    input = dir + "/script.txt";
    std::ofstream(input) << "status:ReadyToPrint;status:Done:1:1";
    config = dir + "/config.json";
    std::ofstream(config) << "{\"printing-method\": 0, \"input-file\": \"" << input
                          << "\", \"output-file\": \"" << dir << "/out.pdf\"}";
    // No print server: the real module's printer lookup fails fast, the same way each time.
    ::setenv("CUPS_SERVER", "/nonexistent/quillet-bench.sock", 1);
  }
  ~BenchFiles() { std::filesystem::remove_all(dir); }
  std::string dir, input, config;
};

const BenchFiles& Files() {
  static const BenchFiles files;
  return files;
}

// Starts `program --config-file=...` with stdout and stderr on /dev/null and waits for it.
int RunDirect(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program, arg1 = "--config-file=" + Files().config;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One conversion through the library.
quillet_host::ConversionResult RunThroughHost(const std::string& program) {
  quillet_host::ConversionRequest request;
  request.inputFile = Files().input;
  request.outputFile = Files().dir + "/out.pdf";
  request.method = quillet_host::PrintingMethod::None;
  quillet_host::RunOptions options;
  options.modulePath = program;
  return quillet_host::Convert(request, options);
}

void BM_StandinDirect(benchmark::State& state) {
  for (auto _ : state) {
    if (RunDirect(QUILLET_BENCH_STANDIN) != 0)
      state.SkipWithError("the stand-in did not end with 0");
  }
}
BENCHMARK(BM_StandinDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StandinThroughHost(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunThroughHost(QUILLET_BENCH_STANDIN).ok())
      state.SkipWithError("the stand-in's run did not convert");
  }
}
BENCHMARK(BM_StandinThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleDirect(benchmark::State& state) {
  for (auto _ : state) {
    if (RunDirect(QUILLET_BENCH_MODULE) != 253)
      state.SkipWithError("the module did not end at the printer stage (253)");
  }
}
BENCHMARK(BM_ModuleDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleThroughHost(benchmark::State& state) {
  for (auto _ : state) {
    if (RunThroughHost(QUILLET_BENCH_MODULE).exitStatus != 253)
      state.SkipWithError("the module did not end at the printer stage (253)");
  }
}
BENCHMARK(BM_ModuleThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
