// How long reading a full configuration takes: the whole load from an in-memory file and from a
// real file, and the JSON step alone.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/posix/file_probe_posix.h"

#include "protocol/module_settings.h"
#include "settings/config_file.h"
#include "support/fake_ports.h"

namespace {

// A configuration that sets all 21 keys, as the SDK would write it.
const std::string kFullConfig = R"({
  "get-output-pdf-inmemory": false,
  "printer-name": "Corvane PDF Printer",
  "output-file": "/home/user/Documents/Quarterly report \u00e9t\u00e9 2024.pdf",
  "input-file": "/home/user/Documents/Quarterly report \u00e9t\u00e9 2024.docx",
  "printing-method": 2,
  "embed-standard-fonts": true,
  "colors-to-grayscale": false,
  "convert-hyperlinks": true,
  "page-width-mmby10": 0,
  "page-height-mmby10": 2970,
  "page-margin-horizontal-mmby10": 127,
  "page-margin-vertical-mmby10": 127,
  "page-width": 210,
  "page-height": 297,
  "page-margin-horizontal": 10,
  "page-margin-vertical": 10,
  "page-orientation": 1,
  "scale-option": 3,
  "scale-percentage": 100,
  "scale-rows": 2,
  "scale-columns": 2
})";

constexpr const char* kConfigPath = "/etc/quillet/config.json";

// LoadConfigFile on a file held by the in-memory file probe: read, parse, apply.
void BM_LoadConfigFileInMemory(benchmark::State& state) {
  quillet_test::FakeConsole console;
  quillet_test::FakeFileProbe files;
  files.contents[kConfigPath] = kFullConfig;
  for (auto _ : state) {
    quillet_protocol::ModuleSettings settings = quillet_protocol::DefaultModuleSettings();
    const bool loaded = quillet_core::LoadConfigFile(settings, kConfigPath, console, files);
    benchmark::DoNotOptimize(loaded);
    benchmark::DoNotOptimize(settings);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFullConfig.size()));
}
BENCHMARK(BM_LoadConfigFileInMemory);

// LoadConfigFile through the POSIX file probe, on a real file in the temporary folder.
void BM_LoadConfigFileFromDisk(benchmark::State& state) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("quillet-config-bench-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(path, std::ios::binary);
    out << kFullConfig;
  }
  quillet_test::FakeConsole console;
  quillet_core::posix::PosixFileProbe files;
  for (auto _ : state) {
    quillet_protocol::ModuleSettings settings = quillet_protocol::DefaultModuleSettings();
    const bool loaded = quillet_core::LoadConfigFile(settings, path.string(), console, files);
    benchmark::DoNotOptimize(loaded);
    benchmark::DoNotOptimize(settings);
  }
  std::filesystem::remove(path);
  if (!console.text.empty())
    state.SkipWithError("the file did not load");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFullConfig.size()));
}
BENCHMARK(BM_LoadConfigFileFromDisk);

// ApplyConfigJson alone on the same text.
void BM_ApplyConfigJson(benchmark::State& state) {
  for (auto _ : state) {
    quillet_protocol::ModuleSettings settings = quillet_protocol::DefaultModuleSettings();
    quillet_protocol::ApplyConfigJson(settings, kFullConfig);
    benchmark::DoNotOptimize(settings);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFullConfig.size()));
}
BENCHMARK(BM_ApplyConfigJson);

}  // namespace
