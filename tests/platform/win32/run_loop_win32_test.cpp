// The hidden window and the thread's message loop, with real window messages and timers.
#include "platform/win32/run_loop_win32.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace quillet_test::win32 {
namespace {

using quillet_core::win32::Win32RunLoop;
namespace platform = quillet_core::platform;

// The tests drive one Win32RunLoop with a real window and check what a recording window procedure
// is handed. The procedure stores the messages of interest in arrival order, answers them through
// a replaceable callback or with 1, and passes the others back to the loop's default handling.
// Creation and destruction reach it inside the calling function, while posted messages and timer
// ticks arrive from Run(), so a test sets its callback and posts its first messages before
// entering the loop. The create message takes index 0 of the record, which is why later checks
// start at index 1.
struct Seen {
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};

// Records the messages the core handles and answers each with `onMessage`, if set.
class RecordingProcedure : public platform::WindowProcedure {
 public:
  explicit RecordingProcedure(Win32RunLoop& loop) : loop_(loop) {}
  std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam) override {
    // Windows sends a new window further messages of its own, such as WM_NCCREATE. They stay out
    // of `seen` so that the tests can rely on exact indexes and counts.
    if (message == platform::MESSAGE_CREATE || message == platform::MESSAGE_DESTROY ||
        message == platform::MESSAGE_TIMER || message >= WM_USER) {
      seen.push_back({message, wParam, lParam});
      if (onMessage)
        return onMessage(message, wParam);
      // An answer of 1 lets creation go ahead; -1 to the create message is what refuses it.
      return 1;
    }
    return loop_.DefaultProcedure(message, wParam, lParam);
  }
  std::vector<Seen> seen;
  std::function<std::intptr_t(std::uint32_t, std::uintptr_t)> onMessage;

 private:
  Win32RunLoop& loop_;
};

constexpr std::uint32_t START = WM_USER + 1;
constexpr std::uintptr_t TIMER_ID = 10002;

class RunLoopWin32Test : public testing::Test {
 protected:
  Win32RunLoop loop;
  // Must stay below `loop`, because its initializer binds a reference to it.
  RecordingProcedure procedure{loop};
};

TEST_F(RunLoopWin32Test, TheWindowIsHiddenOfItsClassAndSeesItsCreationParameter) {
  ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0x1234));
  ASSERT_TRUE(loop.IsWindow());
  ASSERT_FALSE(procedure.seen.empty());
  EXPECT_EQ(procedure.seen.front().message, platform::MESSAGE_CREATE);
  EXPECT_EQ(procedure.seen.front().lParam, 0x1234);

  HWND window = loop.window();
  EXPECT_FALSE(::IsWindowVisible(window));
  wchar_t text[64] = {};
  ::GetClassNameW(window, text, 64);
  EXPECT_STREQ(text, L"QuilletApp");
  ::GetWindowTextW(window, text, 64);
  EXPECT_STREQ(text, L"Corvane Quillet module");
  // Masking first allows further style bits, while all bits of the combined style must be set.
  EXPECT_EQ(::GetWindowLongPtrW(window, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
  EXPECT_EQ(::FindWindowW(L"QuilletApp", L"Corvane Quillet module"), window);

  // A second window while the first lives is refused.
  EXPECT_FALSE(loop.CreateHiddenWindow(procedure, 0));
}

TEST_F(RunLoopWin32Test, PostedStartMessageAndTimerArriveThroughTheLoopUntilTheQuit) {
  ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0));
  int ticks = 0;
  // Set after creation, so the create message was already answered with 1 and this callback sees
  // what follows it.
  procedure.onMessage = [&](std::uint32_t message, std::uintptr_t wParam) -> std::intptr_t {
    if (message == START) {
      EXPECT_TRUE(loop.SetTimer(TIMER_ID, 10));
    }
    // The counter comes last in the condition, so it rises only for a timer message with this ID.
    // The third tick stops the timer and posts the quit, which keeps the count at 3.
    if (message == platform::MESSAGE_TIMER && wParam == TIMER_ID && ++ticks == 3) {
      loop.KillTimer(TIMER_ID);
      loop.PostQuit(-1);
    }
    return 0;
  };
  ASSERT_TRUE(loop.PostWindowMessage(START, 7, 8));
  loop.Run();

  // Five is the create message, the start message and three ticks.
  ASSERT_GE(procedure.seen.size(), 5u);
  EXPECT_EQ(procedure.seen[1].message, START);
  EXPECT_EQ(procedure.seen[1].wParam, 7u);
  EXPECT_EQ(procedure.seen[1].lParam, 8);
  EXPECT_EQ(ticks, 3);
  for (std::size_t i = 2; i < procedure.seen.size(); ++i) {
    EXPECT_EQ(procedure.seen[i].message, platform::MESSAGE_TIMER);
    EXPECT_EQ(procedure.seen[i].wParam, TIMER_ID);
  }
  EXPECT_TRUE(loop.IsWindow()) << "the quit ends the loop, not the window";
}

TEST_F(RunLoopWin32Test, MessagesPostedBeforeTheQuitAreStillDelivered) {
  ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0));
  ASSERT_TRUE(loop.PostWindowMessage(START, 1, 0));
  // The quit sits between the two posts, yet the message posted after it must still be handled
  // before Run() returns.
  loop.PostQuit(0);
  ASSERT_TRUE(loop.PostWindowMessage(START, 2, 0));
  loop.Run();
  ASSERT_EQ(procedure.seen.size(), 3u);
  EXPECT_EQ(procedure.seen[1].wParam, 1u);
  EXPECT_EQ(procedure.seen[2].wParam, 2u);
}

TEST_F(RunLoopWin32Test, DestroyingTheWindowDeliversTheDestroyMessageOnce) {
  ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0));
  loop.DestroyWindow();
  EXPECT_FALSE(loop.IsWindow());
  // Run() has not been called yet, so the destroy message must have arrived inside
  // DestroyWindow().
  ASSERT_EQ(procedure.seen.size(), 2u);
  EXPECT_EQ(procedure.seen[1].message, platform::MESSAGE_DESTROY);
  loop.DestroyWindow();
  EXPECT_EQ(procedure.seen.size(), 2u);
  EXPECT_FALSE(loop.PostWindowMessage(START, 0, 0));
  EXPECT_FALSE(loop.SetTimer(TIMER_ID, 10));
  loop.Run();  // returns at once: no window, nothing could arrive
}

TEST_F(RunLoopWin32Test, ACreationRefusedByTheProcedureMakesNoWindow) {
  // Must be set before CreateHiddenWindow, which delivers the create message before it returns.
  procedure.onMessage = [](std::uint32_t message, std::uintptr_t) -> std::intptr_t {
    return message == platform::MESSAGE_CREATE ? -1 : 0;
  };
  EXPECT_FALSE(loop.CreateHiddenWindow(procedure, 0));
  EXPECT_FALSE(loop.IsWindow());
}

}  // namespace
}  // namespace quillet_test::win32
