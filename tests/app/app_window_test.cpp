#include "app/app_window.h"

#include <gtest/gtest.h>

#include "app/quillet_app.h"
#include "jobs/quillet_module.h"
#include "settings/status.h"
#include "support/fake_driver.h"
#include "support/fake_ports.h"

namespace quillet_test {
namespace {

using quillet_core::ACTIVITY_TIMER_ID;
using quillet_core::AppWindow;
using quillet_core::QuilletApp;

// An app whose window exists and whose shared record is a private region of the double.
struct WindowFixture {
  WindowFixture() : app(fakes.ports, sink) {
    app.CreateHiddenWindow();
    fakes.runLoop.SetTimer(ACTIVITY_TIMER_ID, quillet_core::ACTIVITY_TIMER_PERIOD_MS);
    quillet_protocol::SetFieldText(app.settings.printerName, u"P");
    fakes.spooler.printers.insert(u"P");
    OpenPrivateRegion(app);
    app.jobs.emplace(1, std::make_shared<QuilletApp::PrintJob>(QuilletApp::PrintJob{1, 0}));
    fakes.spooler.jobs.insert(1);
    sink.app = &app;
  }
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app;
};

struct TickCase {
  std::int32_t lastActivity;
  std::int32_t now;
  bool idle;
};

class ActivityTickTest : public testing::TestWithParam<TickCase> {};

TEST_P(ActivityTickTest, EndsTheRunOnlyAfterMoreThanTheLimit) {
  const TickCase& c = GetParam();
  WindowFixture f;
  f.app.lastActivityTicks = c.lastActivity;
  f.fakes.clock.ticks = c.now;

  f.fakes.runLoop.Tick(ACTIVITY_TIMER_ID);
  EXPECT_EQ(f.fakes.runLoop.quitCode.has_value(), c.idle);
  EXPECT_EQ(f.sink.app == nullptr, c.idle);
  EXPECT_EQ(f.fakes.console.text, c.idle ? "Quillet Status: InactivityTimeout\n" : "");
  // Not idle: the spooler was polled instead.
  EXPECT_EQ(f.fakes.spooler.jobQueries, c.idle ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActivityTickTest,
    testing::Values(TickCase{0, 120000, false}, TickCase{0, 120001, true},
                    TickCase{119000, 239000, false}, TickCase{119000, 239001, true},
                    TickCase{5000, 0, false},  // a clock reading before the stamp is not idle
                    // Across the 32-bit wrap of the millisecond clock.
                    TickCase{INT32_MAX - 100000, INT32_MIN + 19999, false},
                    TickCase{INT32_MAX - 100000, INT32_MIN + 20000, true}));

TEST(AppWindowTest, DispatchesByMessage) {
  WindowFixture f;
  f.app.exitCode = 5;
  // Another timer's tick is swallowed.
  EXPECT_EQ(f.fakes.runLoop.Deliver(quillet_core::platform::MESSAGE_TIMER, 1234, 0), 1);
  EXPECT_EQ(f.fakes.spooler.jobQueries, 0);
  // The start message without a driver changes nothing, not even the exit code.
  EXPECT_EQ(f.fakes.runLoop.Deliver(quillet_core::WM_QUILLET_START, 0, 0), 0);
  EXPECT_EQ(f.app.exitCode, 5);
  EXPECT_FALSE(f.fakes.runLoop.quitCode.has_value());
  // Destroying the window ends the run with the code current then.
  f.fakes.runLoop.DestroyWindow();
  EXPECT_EQ(f.fakes.runLoop.quitCode, 5);
  EXPECT_EQ(f.app.exitCode, 5);
}

TEST(AppWindowTest, MessagesBeforeTheWindowIsBoundGoToTheDefaultProcedure) {
  FakePorts fakes;
  AppWindow window(fakes.runLoop);
  EXPECT_EQ(window.HandleMessage(quillet_core::platform::MESSAGE_DESTROY, 0, 0), 0);
  EXPECT_EQ(window.HandleMessage(quillet_core::WM_QUILLET_START, 0, 0), 0);
  EXPECT_FALSE(fakes.runLoop.quitCode.has_value());
}

TEST(AppWindowTest, ALaterQuitOverridesAnEarlierOne) {
  WindowFixture f;
  f.fakes.runLoop.SetTimer(ACTIVITY_TIMER_ID, quillet_core::ACTIVITY_TIMER_PERIOD_MS);
  f.app.Quit(0);
  EXPECT_FALSE(f.fakes.runLoop.timers.contains(ACTIVITY_TIMER_ID));
  f.app.Quit(-1);
  EXPECT_EQ(f.app.exitCode, -1);
  EXPECT_EQ(f.fakes.runLoop.quitRequests, 2);
}

TEST(AppWindowTest, AStatusRestartsTheInactivityCount) {
  WindowFixture f;
  f.fakes.clock.ticks = 119000;
  quillet_core::SetStatus(f.app, quillet_protocol::Info, f.app.jobs.at(1).get());
  f.fakes.clock.ticks = 239000;
  f.fakes.runLoop.Tick(ACTIVITY_TIMER_ID);
  EXPECT_FALSE(f.fakes.runLoop.quitCode.has_value());
}

}  // namespace
}  // namespace quillet_test
