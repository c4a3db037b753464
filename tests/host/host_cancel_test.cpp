// Cancellation by the caller: SIGTERM, then SIGKILL after the grace time; the result says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include "common/posix/unique_fd.h"
#include "quillet/host.h"
#include "standin_run.h"
#include "support/named_case.h"

namespace {

using quillet_host::Conversion;
using quillet_host::ConversionResult;
using quillet_host::Outcome;
using quillet_host::Status;
using quillet_host_test::ShmExists;
using quillet_host_test::StandinRun;

// One scripted module run and the result its cancellation must give. Each case sets exactly one of
// signal and moduleCode, since a module either dies from a signal or exits by itself.
struct CancelCase {
  const char* name;
  const char* script;  // publishes a status, then waits
  std::optional<int> signal;
  // Exit code as a signed value: the HandlesSigterm script exits with 255 on SIGTERM and the
  // result must read -1 (255 - 256).
  std::optional<int> moduleCode;
  bool killedAfterGrace;
  const char* messagePart;
};

using quillet_test::PrintTo;

class CancelRun : public ::testing::TestWithParam<CancelCase> {};

// Cancels through a stop token once the module has published anything (the readings may skip
// a status that was soon replaced).
TEST_P(CancelRun, StopsTheModuleAndSaysCancelled) {
  const CancelCase& c = GetParam();
  StandinRun run(c.script);
  run.options.terminateGrace = std::chrono::milliseconds(300);
  std::stop_source stop;
  run.options.onProgress = [&](const quillet_host::Progress&) { stop.request_stop(); };
  Conversion conversion(run.request, run.options);
  const ConversionResult result = conversion.Run(stop.get_token());
  EXPECT_EQ(result.outcome, Outcome::Cancelled) << result.message;
  EXPECT_EQ(result.error, quillet_host::ErrorKind::Cancelled);
  EXPECT_EQ(result.signal, c.signal) << result.message;
  EXPECT_EQ(result.moduleCode, c.moduleCode) << result.message;
  EXPECT_EQ(result.killedAfterGrace, c.killedAfterGrace);
  EXPECT_NE(result.message.find(c.messagePart), std::string::npos) << result.message;
  EXPECT_FALSE(ShmExists(result.regionName));
  EXPECT_FALSE(ShmExists(result.lockName));
}

// Between them the cases cover a module that dies on SIGTERM, one that catches it and exits, one
// that ignores it until SIGKILL, and one that has already reported a page.
INSTANTIATE_TEST_SUITE_P(
    Host, CancelRun,
    ::testing::Values(CancelCase{"EndsOnSigterm", "status:2;wait", SIGTERM, std::nullopt, false,
                                 "cancelled: the module ended on SIGTERM"},
                      CancelCase{"HandlesSigterm", "handle-term:255;status:2;wait", std::nullopt,
                                 -1, false, "cancelled: the module ended with exit code -1"},
                      CancelCase{"IgnoresSigterm", "ignore-term;status:2;wait", SIGKILL,
                                 std::nullopt, true,
                                 "did not end within 300 ms of SIGTERM and was killed"},
                      CancelCase{"AfterAPage", "status:2;pages:3:1;wait", SIGTERM, std::nullopt,
                                 false, "cancelled: the module ended on SIGTERM (last status"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cancel, FromAnotherThread) {
  StandinRun run("status:2;wait");
  std::atomic<bool> ready{false};
  run.options.onProgress = [&](const quillet_host::Progress&) { ready = true; };
  Conversion conversion(run.request, run.options);
  std::thread canceller([&] {
    while (!ready)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    conversion.Cancel();
  });
  const ConversionResult result = conversion.Run();
  canceller.join();
  EXPECT_EQ(result.outcome, Outcome::Cancelled) << result.message;
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(ShmExists(result.regionName));
}

// A module stopped while it holds the lock stalls the status reading, never the cancellation.
TEST(Cancel, ModuleStoppedHoldingTheLock) {
  quillet_test::TempDir dir;
  // The script takes the lock before it touches this file, so once the file exists the lock is
  // held.
  const std::string marker = dir.path() + "/holding";
  // SIGTERM is ignored from before the marker: a cancellation that comes between the marker and
  // the stop finds the module stopped all the same, as a module stopped earlier would be.
  StandinRun run("status:2;lock;ignore-term;touch:" + marker + ";stop");
  run.options.terminateGrace = std::chrono::milliseconds(200);
  Conversion conversion(run.request, run.options);
  std::thread canceller([&] {
    while (::access(marker.c_str(), F_OK) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    conversion.Cancel();
  });
  const ConversionResult result = conversion.Run();
  canceller.join();
  EXPECT_EQ(result.outcome, Outcome::Cancelled) << result.message;
  // A stopped process does not act on SIGTERM, and this one ignores it as well; SIGKILL ends even
  // a stopped process, so it must be the signal reported once the 200 ms grace is over.
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_TRUE(result.killedAfterGrace);
  EXPECT_FALSE(ShmExists(result.regionName));
  EXPECT_FALSE(ShmExists(result.lockName));
}

// A descriptor that becomes readable cancels the run, and stays readable for every later run
// that shares it: the runs poll it, never read it.
TEST(Cancel, ThroughADescriptorThatRunsShare) {
  const quillet_common::posix::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(wake);
  StandinRun run("status:2;wait");
  run.options.cancelFd = wake.get();
  run.options.onProgress = [&](const quillet_host::Progress&) {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  };
  const ConversionResult first = quillet_host::Convert(run.request, run.options);
  EXPECT_EQ(first.outcome, Outcome::Cancelled) << first.message;
  EXPECT_EQ(first.signal, SIGTERM) << first.message;
  EXPECT_FALSE(ShmExists(first.regionName));
  const ConversionResult second = quillet_host::Convert(run.request, run.options);
  EXPECT_EQ(second.outcome, Outcome::Cancelled);
  EXPECT_EQ(second.message, "cancelled before the module was started");
}

// A Cancel that comes before Run must be remembered by it. The empty region name shows that no
// region was reported, and the absent marker that the script's only step never ran.
TEST(Cancel, BeforeRunStartsNothing) {
  quillet_test::TempDir dir;
  const std::string marker = dir.path() + "/started";
  StandinRun run("touch:" + marker);
  Conversion conversion(run.request, run.options);
  conversion.Cancel();
  const ConversionResult result = conversion.Run();
  EXPECT_EQ(result.outcome, Outcome::Cancelled);
  EXPECT_TRUE(result.regionName.empty());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(Cancel, StopTokenAlreadyStopped) {
  StandinRun run("status:2;wait");
  std::stop_source stop;
  stop.request_stop();
  const ConversionResult result = quillet_host::Convert(run.request, run.options, stop.get_token());
  EXPECT_EQ(result.outcome, Outcome::Cancelled);
  EXPECT_EQ(result.message, "cancelled before the module was started");
}

}  // namespace
