// A run that is asked from outside to stop (a signal, the host's death): its line, exit code -1,
// the whole teardown, and nothing of the driver's afterwards.
#include <gtest/gtest.h>

#include "app/app_window.h"
#include "protocol/dispids.h"
#include "settings/status.h"
#include "support/named_case.h"
#include "support/run_fixture.h"

namespace quillet_test {
namespace {

using quillet_core::platform::MESSAGE_STOP_REQUESTED;
using quillet_protocol::PrintingMethod;
namespace dispid = quillet_protocol::dispid;

constexpr char kReady[] = "Quillet Status: ReadyToPrint\n";

struct StopCase {
  const char* what;
  std::uintptr_t signal;
  const char* line;
};
using quillet_test::PrintTo;

class StopRequestTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopRequestTest, EndsWithMinusOneThroughTheWholeTeardown) {
  const StopCase& c = GetParam();
  RunFixture run;
  run.layout.record.printingMethod = static_cast<std::int32_t>(PrintingMethod::None);
  run.ThenFire(dispid::EVENT_START_DOC_POST, 7);
  run.ThenFire(dispid::EVENT_PAGE_PRINTED, 7);
  run.Then([&] {
    run.fakes.runLoop.Deliver(MESSAGE_STOP_REQUESTED, c.signal, 0);
    // A second request, and what the driver still fires, change nothing.
    run.fakes.runLoop.Deliver(MESSAGE_STOP_REQUESTED, c.signal, 0);
    run.driver.Fire(dispid::EVENT_JOB_FINISHED, 7);
  });

  EXPECT_EQ(run.Run(), -1);
  EXPECT_EQ(run.fakes.console.text, std::string(kReady) + c.line);
  EXPECT_EQ(run.Status(), quillet_protocol::Info);
  EXPECT_EQ(run.JobId(), 7);
  // The teardown: events disconnected, the driver closed and released, the printer restored,
  // the library freed, the window gone.
  const std::vector<std::string> tail(run.driver.calls.end() - 3, run.driver.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"unadvise 42", "method 26", "release"}));
  EXPECT_EQ(run.fakes.spooler.resets, std::vector<std::u16string>{RunFixture::kPrinter});
  EXPECT_EQ(run.fakes.userSettings.emptied,
            std::vector<std::u16string>{u"Software\\Corvane PDF Printer"});
  EXPECT_EQ(run.driver.librariesAlive, 0);
  EXPECT_FALSE(run.fakes.runLoop.IsWindow());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopRequestTest,
    testing::Values(StopCase{"sigterm", 15, "Quillet Error: The run was stopped by signal 15\n"},
                    StopCase{"sigint", 2, "Quillet Error: The run was stopped by signal 2\n"},
                    StopCase{"sighup", 1, "Quillet Error: The run was stopped by signal 1\n"}),
    [](const auto& info) { return std::string(info.param.what); });

// A stop taken before the start message leaves the printing method unstarted.
TEST(StopRequestTest, BeforeTheStartMessageNothingIsPrinted) {
  RunFixture run;
  run.fakes.shell.commands[u".txt|print"] = u"editor /p \"%1\"";
  run.driver.during["method 17"] = [&] {
    run.fakes.runLoop.queue.push_back({MESSAGE_STOP_REQUESTED, 15, 0});
  };
  EXPECT_EQ(run.Run(), -1);
  EXPECT_TRUE(run.fakes.shell.executed.empty());
  EXPECT_EQ(run.fakes.console.text,
            std::string(kReady) + "Quillet Error: The run was stopped by signal 15\n");
}

// A stop that comes after the run has ended otherwise still decides the exit code: the last
// Quit wins, as ever.
TEST(StopRequestTest, AfterAFinishedJobStillEndsWithMinusOne) {
  RunFixture run;
  run.layout.record.printingMethod = static_cast<std::int32_t>(PrintingMethod::None);
  run.ThenFire(dispid::EVENT_START_DOC_POST, 7);
  run.Then([&] {
    run.driver.Fire(dispid::EVENT_JOB_FINISHED, 7);
    run.fakes.runLoop.Deliver(MESSAGE_STOP_REQUESTED, 15, 0);
  });
  EXPECT_EQ(run.Run(), -1);
  EXPECT_EQ(run.fakes.console.text, std::string(kReady) +
                                        "Quillet Status: Done, JobID: 7, Pages printed: 0\n"
                                        "Quillet Error: The run was stopped by signal 15\n");
}

}  // namespace
}  // namespace quillet_test
