// Helpers for running the host library against the stand-in module.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "quillet/host.h"
#include "support/child_process.h"

namespace quillet_host_test {

// The stand-in module program built beside the tests.
inline std::string StandinPath() {
  return quillet_test::TestEnv("QUILLET_TEST_BIN_DIR") + "/quillet_standin_module";
}

// The quillet-convert program built beside the tests.
inline std::string ConvertPath() {
  return quillet_test::TestEnv("QUILLET_TEST_BIN_DIR") + "/quillet-convert";
}

// The environment of a machine that names no paper: libpaper's variable empty, its paper file
// missing (/proc takes no new file), a locale that has no paper of its own. The tool then leaves
// the paper to the printer, whatever this machine's /etc/papersize says.
inline std::vector<std::string> NoSystemPaper() {
  return {"PAPERSIZE=", "PAPERCONF=/proc/quillet-no-papersize", "LC_ALL=", "LC_PAPER=C"};
}

// Whether a shared-memory object of that name (without '/') exists.
inline bool ShmExists(const std::string& name) {
  return !name.empty() && ::access(("/dev/shm/" + name).c_str(), F_OK) == 0;
}

// A conversion whose input file holds the stand-in's script.
struct StandinRun {
  explicit StandinRun(const std::string& script) {
    request.inputFile = dir.Write("input.txt", script);
    request.outputFile = dir.path() + "/out.pdf";
    options.modulePath = StandinPath();
  }
  quillet_test::TempDir dir;
  quillet_host::ConversionRequest request;
  quillet_host::RunOptions options;
};

// Whether `lines` holds `line` exactly.
inline bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line)
      return true;
  }
  return false;
}

}  // namespace quillet_host_test
