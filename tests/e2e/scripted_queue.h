// A private print server with one queue whose PPD names the scripted driver plugin as its
// driver file, and whole module runs on it through the SDK stand-in.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/private_cupsd.h"

namespace quillet_test {

inline constexpr const char* kScriptedQueue = "Scripted_PDF";

// A private server with one queue whose driver is the scripted plugin, and module runs on it.
class ScriptedQueue {
 public:
  ScriptedQueue() {
    if (!PrivateCupsd::Installed())
      return;
    // The queue needs some device; nothing is ever printed through it.
    cupsd_.AddBackend("discard", "#!/bin/sh\n[ $# -eq 0 ] && exit 0\ncat >/dev/null\nexit 0\n");
    if (!cupsd_.Start()) {
      why_ = "cupsd did not start: " + cupsd_.ErrorLog();
      return;
    }
    const std::string library = TestEnv("QUILLET_TEST_BIN_DIR") + "/../lib/libscripted_driver.so";
    const std::string ppd = cupsd_.WritePpd("scripted", {library});
    if (!cupsd_.AddQueue(kScriptedQueue, "Scripted PDF", "discard:/", ppd, {}, &why_))
      return;
    input_ = files_.Write("report.pdf", "%PDF-1.4\n%%EOF\n");
    ready_ = true;
  }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& input() const { return input_; }
  std::string output() const { return files_.path() + "/out.pdf"; }

  // Runs the module through the SDK stand-in with `script` and the printing method; the
  // stand-in's output without its first line (the region's name, which changes every run).
  ChildResult Run(const std::string& script, int method, int timeoutSeconds = 60) {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    const std::string n = std::to_string(++runs_);
    const std::vector<std::string> environment = {
        cupsd_.ServerEnvironment(),
        "QUILLET_SCRIPTED_DRIVER=" + files_.Write("script-" + n, script),
        "QUILLET_SCRIPTED_DRIVER_LOG=" + files_.path() + "/log-" + n, "HOME=" + files_.path(),
        "XDG_CONFIG_HOME=" + files_.path() + "/.config"};
    ChildResult run = RunChild(
        bin + "/sdk_standin",
        {"--module=" + bin + "/QuilletModule", std::string("--printer=") + kScriptedQueue,
         "--input=" + input_, "--output=" + output(), "--method=" + std::to_string(method)},
        WithEnvironment(environment, timeoutSeconds));
    const std::size_t firstLine = run.out.find('\n');
    if (run.out.rfind("sdk: region ", 0) == 0 && firstLine != std::string::npos)
      run.out.erase(0, firstLine + 1);
    log_ = files_.path() + "/log-" + n;
    return run;
  }

  // Runs the module by itself with `script` and a configuration file holding `config` (JSON
  // members without the braces) and the queue's printer name and input file.
  ChildResult RunWithConfig(const std::string& script, const std::string& config,
                            int timeoutSeconds = 60) {
    const std::string n = std::to_string(++runs_);
    const std::string file = files_.Write(
        "config-" + n + ".json", std::string("{\"printer-name\": \"") + kScriptedQueue +
                                     "\", \"input-file\": \"" + input_ + "\", " + config + "}");
    const std::vector<std::string> environment = {
        cupsd_.ServerEnvironment(),
        "QUILLET_SCRIPTED_DRIVER=" + files_.Write("script-" + n, script),
        "QUILLET_SCRIPTED_DRIVER_LOG=" + files_.path() + "/log-" + n, "HOME=" + files_.path(),
        "XDG_CONFIG_HOME=" + files_.path() + "/.config"};
    log_ = files_.path() + "/log-" + n;
    return RunChild(TestEnv("QUILLET_TEST_BIN_DIR") + "/QuilletModule", {"--config-file=" + file},
                    WithEnvironment(environment, timeoutSeconds));
  }

  // The scripted driver's log of the last run.
  std::string Log() const { return ReadFile(log_); }

  // The record line that the stand-in prints after the module has ended.
  std::string Record(int status, int jobId, int pages, int method) const {
    return "sdk: record magic=CORV status=" + std::to_string(status) +
           " job-id=" + std::to_string(jobId) + " pages-printed=" + std::to_string(pages) +
           " method=" + std::to_string(method) + " printer=" + kScriptedQueue + " input=" + input_ +
           " output=" + output() + "\n";
  }

 private:
  TempDir files_;
  PrivateCupsd cupsd_;
  std::string input_;
  std::string why_;
  std::string log_;
  bool ready_ = false;
  int runs_ = 0;
};

}  // namespace quillet_test
