// Runs of the real module that are stopped from outside: a signal from the host (SIGTERM, SIGINT,
// SIGHUP) mid-run, and a host that dies without a word. Through the real installer, driver
// plugin and backend on a private print server. Each run must end promptly with 255, say why,
// and leave nothing behind: no listener socket or claim in the spool folder, the user's printer
// settings emptied, no job of the run left in the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/installed_printer.h"
#include "support/named_case.h"
#include "support/sample_pdf.h"

namespace quillet_test {
namespace {

constexpr const char* kQueue = PDF_PRINTER_QUEUE;
using Clock = std::chrono::steady_clock;

// The installed printer, and what a run of the module leaves in its spool folder and the user's
// settings.
class StoppedRun : public testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(printer_.ready()) << printer_.why();
  }

  std::string Path(const std::string& name) const { return printer_.files().path() + "/" + name; }
  std::string Bin(const std::string& name) const {
    return TestEnv("QUILLET_TEST_BIN_DIR") + "/" + name;
  }
  std::string Config(int method, const std::string& input) const {
    return printer_.files().Write(
        "config.json", "{\"output-file\": \"" + Path("out.pdf") + "\", \"input-file\": \"" + input +
                           "\", \"printing-method\": " + std::to_string(method) + "}");
  }

  // The names in the queue's listener folder that end in `suffix`.
  std::vector<std::string> Spooled(const std::string& suffix) const {
    std::vector<std::string> found;
    std::error_code error;
    const std::filesystem::path folder = printer_.cupsd().spoolDir() + "/" + kQueue;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.push_back(name);
    }
    return found;
  }
  bool Claimed() const { return !Spooled(".claim").empty(); }
  std::string LeftInSpool() const {
    std::string left;
    for (const char* suffix : {".sock", ".claim"})
      for (const std::string& name : Spooled(suffix))
        left += name + " ";
    return left;
  }

  // The values of the driver's per-user settings key (the lines before the first subkey).
  std::string SettingsValues() const {
    const std::string home = printer_.files().path() + "/home";
    std::istringstream lines(ReadFile(home + "/.config/quillet/" + PDF_PRINTER_NAME + ".conf"));
    std::string values;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("[", 0) == 0)
        break;
      if (line.find('=') != std::string::npos && line.rfind("#", 0) != 0)
        values += line + "\n";
    }
    return values;
  }

  // The jobs the server has not finished with, on the printer's queue and its pool's members
  // (each job is shown as "<queue>-<id>").
  std::string JobsNotCompleted() const {
    return printer_.cupsd().RunClient("/usr/bin/lpstat", {"-W", "not-completed", "-o"}).out;
  }

  InstalledPrinter printer_;
};

// The signals the host sends, in a burst when there are several: the one the module takes first
// decides, the others neither add a line nor cut the teardown short.
struct SignalCase {
  const char* what;
  std::vector<int> signals;
};

using quillet_test::PrintTo;

class StopSignalTest : public StoppedRun, public testing::WithParamInterface<SignalCase> {};

// A module waiting for jobs that another program prints (method 3) is stopped by the host.
TEST_P(StopSignalTest, EndsTheWaitingRunThroughItsTeardown) {
  const SignalCase& c = GetParam();
  const std::string input = printer_.files().Write("in.txt", "text\n");
  Background module(Bin("QuilletModule"), {"--config-file=" + Config(3, input)},
                    printer_.environment(), Path("module.out"));
  ASSERT_GT(module.pid(), 0);
  // The printer session claims jobs before the driver has stored the run's settings.
  ASSERT_TRUE(WaitUntil([&] { return Claimed(); }, 20)) << module.out() << module.err();
  EXPECT_TRUE(WaitUntil([&] { return !SettingsValues().empty(); }, 20))
      << "the run stored no settings to be emptied";

  for (const int sig : c.signals)
    ASSERT_EQ(::kill(module.pid(), sig), 0);
  const std::optional<int> status = module.WaitFor(10);
  ASSERT_TRUE(status.has_value()) << "the module did not end";
  EXPECT_EQ(*status, 255) << module.out() << module.err();
  // One line, naming whichever of the signals the module took first.
  bool toldOne = false;
  for (const int sig : c.signals) {
    toldOne = toldOne || module.out() ==
                             "Quillet Status: ReadyToPrint\n"
                             "Quillet Error: The run was stopped by signal " +
                                 std::to_string(sig) + "\n";
  }
  EXPECT_TRUE(toldOne) << module.out();
  EXPECT_EQ(LeftInSpool(), "");
  EXPECT_EQ(SettingsValues(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalTest,
    testing::Values(SignalCase{"sigterm", {SIGTERM}}, SignalCase{"sigint", {SIGINT}},
                    SignalCase{"sighup", {SIGHUP}},
                    SignalCase{"burst", {SIGTERM, SIGTERM, SIGINT, SIGHUP, SIGTERM}}),
    [](const auto& info) { return std::string(info.param.what); });

// Stopped while the driver converts (method 1): the conversion's own print job is cancelled in
// the server instead of running on to find nobody waiting for it.
TEST_F(StoppedRun, ASignalDuringTheConversionCancelsItsJob) {
  const std::string input = printer_.files().Write("slow.ps", SlowPostScript());
  Background module(Bin("QuilletModule"), {"--config-file=" + Config(1, input)},
                    printer_.environment(), Path("module.out"));
  ASSERT_GT(module.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return JobsNotCompleted().find(kQueue) != std::string::npos; }, 30))
      << module.out() << module.err() << printer_.cupsd().ErrorLog();

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(module.pid(), SIGTERM), 0);
  const std::optional<int> status = module.WaitFor(10);
  ASSERT_TRUE(status.has_value()) << "the module did not end on SIGTERM";
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(3)) << "within the host's grace";
  EXPECT_EQ(*status, 255) << module.out() << module.err();
  EXPECT_NE(module.out().find("Quillet Error: The run was stopped by signal 15\n"),
            std::string::npos)
      << module.out();
  EXPECT_EQ(LeftInSpool(), "");
  EXPECT_EQ(SettingsValues(), "");
  EXPECT_TRUE(WaitUntil([&] { return JobsNotCompleted().empty(); }, 5))
      << JobsNotCompleted() << printer_.cupsd().ErrorLog();
  EXPECT_FALSE(std::filesystem::exists(Path("out.pdf")));
}

// The pid of a child of `parent` running `name`, or 0.
pid_t ChildNamed(pid_t parent, const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    const std::size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  return 0;
}

// The host that asked the module to end with it (as our host library does) is killed outright
// (SIGKILL, so it says nothing): the module learns it from the kernel and ends within a second
// or two, through its teardown, also when the host's thread that started it has ended.
TEST_F(StoppedRun, AModuleWhoseHostDiesEndsPromptly) {
  // This process becomes the orphan's parent, so that its exit status can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string input = printer_.files().Write("in.txt", "text\n");
  Background host(Bin("sdk_standin"),
                  {"--module=" + Bin("QuilletModule"), std::string("--printer=") + PDF_PRINTER_NAME,
                   "--input=" + input, "--output=" + Path("out.pdf"), "--method=3",
                   "--stop-with-host", "--start=thread"},
                  printer_.environment(), Path("host.out"));
  ASSERT_GT(host.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Claimed(); }, 20)) << host.out() << host.err();
  const pid_t module = ChildNamed(host.pid(), "QuilletModule");
  ASSERT_GT(module, 0);

  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  EXPECT_EQ(host.WaitFor(5), 128 + SIGKILL);
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(module, &status, WNOHANG) == module; }, 2);
  if (!ended) {
    ::kill(module, SIGKILL);
    ::waitpid(module, &status, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "the orphaned module carried on: " << host.out() << host.err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  EXPECT_NE(host.out().find("Quillet Error: The run was stopped because its host has ended\n"),
            std::string::npos)
      << host.out();
  EXPECT_EQ(LeftInSpool(), "");
  EXPECT_EQ(SettingsValues(), "");

  // The dead host could not remove its region and lock: do it for it.
  const std::string out = host.out();
  const std::string prefix = "sdk: region ";
  if (out.rfind(prefix, 0) == 0) {
    const std::string region = out.substr(prefix.size(), out.find('\n') - prefix.size());
    const std::string guid = region.substr(region.rfind('_') + 1);
    std::filesystem::remove("/dev/shm/" + region);
    std::filesystem::remove("/dev/shm/atMemMapMutex_" + guid);
  }
}

// Started by hand (a configuration file, no host's region), the module does not tie its life to
// whoever started it: a shell that goes away leaves it running until it is stopped.
TEST_F(StoppedRun, AModuleStartedByHandOutlivesItsParent) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string input = printer_.files().Write("in.txt", "text\n");
  const std::string command =
      "'" + Bin("QuilletModule") + "' '--config-file=" + Config(3, input) + "' & wait";
  Background shell("/bin/sh", {"-c", command}, printer_.environment(), Path("shell.out"));
  ASSERT_GT(shell.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Claimed(); }, 20)) << shell.out() << shell.err();
  const pid_t module = ChildNamed(shell.pid(), "QuilletModule");
  ASSERT_GT(module, 0);

  ASSERT_EQ(::kill(shell.pid(), SIGKILL), 0);
  EXPECT_EQ(shell.WaitFor(5), 128 + SIGKILL);
  int status = 0;
  const bool endedAlone =
      WaitUntil([&] { return ::waitpid(module, &status, WNOHANG) == module; }, 1.5);
  if (!endedAlone)
    ::kill(module, SIGTERM);
  const bool ended =
      endedAlone || WaitUntil([&] { return ::waitpid(module, &status, WNOHANG) == module; }, 10);
  if (!ended) {
    ::kill(module, SIGKILL);
    ::waitpid(module, &status, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_FALSE(endedAlone) << "the module ended with its parent";
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  EXPECT_EQ(LeftInSpool(), "");
}

}  // namespace
}  // namespace quillet_test
