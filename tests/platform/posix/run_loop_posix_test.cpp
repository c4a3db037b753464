#include "platform/posix/run_loop_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"
#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_core::platform::MESSAGE_CREATE;
using quillet_core::platform::MESSAGE_DESTROY;
using quillet_core::platform::MESSAGE_STOP_REQUESTED;
using quillet_core::platform::MESSAGE_TIMER;
using quillet_core::platform::WindowProcedure;
using quillet_core::posix::PosixRunLoop;
using quillet_core::posix::UniqueFd;

constexpr std::uint32_t MESSAGE_USER = 1025;
constexpr std::uintptr_t GUARD_TIMER_ID = 0xD06;
constexpr std::uint32_t GUARD_PERIOD_MS = 2000;
constexpr std::int32_t GUARD_QUIT_CODE = -77;

struct Message {
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
  bool operator==(const Message&) const = default;
};

// Ends the whole test program when a test hangs, which no in-loop guard could catch (a loop
// that never returns from its wait, or a test without a window to carry a guard timer).
class HangWatchdog {
 public:
  HangWatchdog()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; })) {
            std::fprintf(stderr, "run loop test hung; aborting\n");
            std::abort();
          }
        }) {}
  ~HangWatchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// A window procedure that records every message (except the guard's ticks) and lets a test
// react to each through `onMessage`.
class RecordingProcedure : public WindowProcedure {
 public:
  std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam) override {
    if (message == MESSAGE_TIMER && wParam == GUARD_TIMER_ID) {
      guardFired = true;
      if (onGuard)
        onGuard();
      return 1;
    }
    const Message m{message, wParam, lParam};
    received.push_back(m);
    // A copy: the handler may cause further messages, which grow `received`.
    if (onMessage)
      return onMessage(m);
    return 1;
  }

  // The messages of one kind, in order.
  std::vector<Message> Of(std::uint32_t message) const {
    std::vector<Message> found;
    for (const Message& m : received) {
      if (m.message == message)
        found.push_back(m);
    }
    return found;
  }

  // How many ticks timer `id` delivered.
  int TicksOf(std::uintptr_t id) const {
    int ticks = 0;
    for (const Message& m : received) {
      if (m.message == MESSAGE_TIMER && m.wParam == id)
        ++ticks;
    }
    return ticks;
  }

  std::vector<Message> received;
  std::function<std::intptr_t(const Message&)> onMessage;
  std::function<void()> onGuard;
  bool guardFired = false;
};

// A loop with a window whose guard timer ends Run after ~2 s, so that a test whose ending
// condition never comes fails instead of waiting.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    procedure.onGuard = [this] { loop.PostQuit(GUARD_QUIT_CODE); };
    ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 42));
    ASSERT_TRUE(loop.SetTimer(GUARD_TIMER_ID, GUARD_PERIOD_MS));
    procedure.received.clear();
  }

  // Runs the loop and checks that it ended by itself rather than by the guard.
  void RunToEnd() {
    loop.Run();
    EXPECT_FALSE(procedure.guardFired) << "the ending condition was never reached";
  }

  HangWatchdog watchdog;
  PosixRunLoop loop;
  RecordingProcedure procedure;
};

// A pipe whose ends are closed with the test.
struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read.reset(ends[0]);
      write.reset(ends[1]);
    }
  }
  void Put(const std::string& bytes) const {
    ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string Take(std::size_t most) const {
    std::string bytes(most, '\0');
    const ssize_t n = ::read(read.get(), bytes.data(), most);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }
  UniqueFd read;
  UniqueFd write;
};

// --- The window ---

TEST(PosixRunLoopWindowTest, CreateAndDestroyDeliverTheirMessagesBeforeReturning) {
  PosixRunLoop loop;
  RecordingProcedure procedure;
  std::vector<bool> existedDuring;
  procedure.onMessage = [&](const Message&) {
    existedDuring.push_back(loop.IsWindow());
    return 1;
  };
  EXPECT_FALSE(loop.IsWindow());

  ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0x1234));
  EXPECT_EQ(procedure.received, (std::vector<Message>{{MESSAGE_CREATE, 0, 0x1234}}));
  EXPECT_TRUE(loop.IsWindow());

  loop.DestroyWindow();
  EXPECT_EQ(procedure.received,
            (std::vector<Message>{{MESSAGE_CREATE, 0, 0x1234}, {MESSAGE_DESTROY, 0, 0}}));
  EXPECT_FALSE(loop.IsWindow());
  // The window exists while both its creation and its destruction are handled.
  EXPECT_EQ(existedDuring, (std::vector<bool>{true, true}));

  loop.DestroyWindow();  // a second destroy has nothing to destroy
  EXPECT_EQ(procedure.Of(MESSAGE_DESTROY).size(), 1u);
}

TEST(PosixRunLoopWindowTest, HoldsOneWindowAtATime) {
  PosixRunLoop loop;
  RecordingProcedure first;
  RecordingProcedure second;
  ASSERT_TRUE(loop.CreateHiddenWindow(first, 1));
  EXPECT_FALSE(loop.CreateHiddenWindow(second, 2));
  EXPECT_TRUE(second.received.empty());

  loop.DestroyWindow();
  ASSERT_TRUE(loop.CreateHiddenWindow(second, 3));
  EXPECT_EQ(second.received, (std::vector<Message>{{MESSAGE_CREATE, 0, 3}}));
  loop.DestroyWindow();
  EXPECT_EQ(first.Of(MESSAGE_DESTROY).size(), 1u);
  EXPECT_EQ(second.Of(MESSAGE_DESTROY).size(), 1u);
}

TEST(PosixRunLoopWindowTest, ACreateHandlingThatRefusesLeavesNoWindow) {
  PosixRunLoop loop;
  RecordingProcedure procedure;
  procedure.onMessage = [](const Message& m) { return m.message == MESSAGE_CREATE ? -1 : 1; };
  EXPECT_FALSE(loop.CreateHiddenWindow(procedure, 5));
  EXPECT_FALSE(loop.IsWindow());
  EXPECT_FALSE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
}

TEST(PosixRunLoopWindowTest, NothingReachesAWindowThatIsGone) {
  PosixRunLoop loop;
  RecordingProcedure procedure;
  EXPECT_FALSE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));  // no window yet
  EXPECT_FALSE(loop.SetTimer(7, 10));

  ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0));
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 1, 0));  // queued, then dropped with the window
  bool postedDuringDestroy = true;
  procedure.onMessage = [&](const Message& m) {
    if (m.message == MESSAGE_DESTROY)
      postedDuringDestroy = loop.PostWindowMessage(MESSAGE_USER, 2, 0);
    return 1;
  };
  loop.DestroyWindow();
  EXPECT_FALSE(postedDuringDestroy);
  EXPECT_FALSE(loop.PostWindowMessage(MESSAGE_USER, 3, 0));
  EXPECT_FALSE(loop.SetTimer(7, 10));

  // A new window does not inherit the old one's queue; Run ends when its queue is empty.
  ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0));
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 4, 0));
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 5, 0));
  procedure.onMessage = [&](const Message& m) {
    if (m.wParam == 5)
      loop.PostQuit(0);
    return 1;
  };
  HangWatchdog watchdog;
  loop.Run();
  std::vector<std::uintptr_t> delivered;
  for (const Message& m : procedure.Of(MESSAGE_USER))
    delivered.push_back(m.wParam);
  EXPECT_EQ(delivered, (std::vector<std::uintptr_t>{4, 5}));
}

TEST(PosixRunLoopWindowTest, RunWithoutAWindowReturns) {
  HangWatchdog watchdog;
  PosixRunLoop loop;
  loop.Run();  // nothing to wait for

  RecordingProcedure procedure;
  ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0));
  loop.DestroyWindow();
  loop.Run();  // the window is gone
  SUCCEED();
}

TEST_F(RunLoopTest, DestroyingTheWindowFromAHandlerEndsRun) {
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
  procedure.onMessage = [&](const Message& m) {
    if (m.message == MESSAGE_USER)
      loop.DestroyWindow();
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.Of(MESSAGE_DESTROY).size(), 1u);
}

// The descriptors open in this process now, without the listing's own.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.')
      fds.insert(std::atoi(entry->d_name));
  }
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

TEST(PosixRunLoopDescriptorTest, ItsDescriptorsAreCloseOnExecAndClosedWithIt) {
  const std::set<int> before = OpenDescriptors();
  {
    PosixRunLoop loop;
    RecordingProcedure procedure;
    ASSERT_TRUE(loop.CreateHiddenWindow(procedure, 0));
    ASSERT_TRUE(loop.SetTimer(1, 1000));
    ASSERT_TRUE(loop.SetTimer(2, 1000));
    const std::set<int> during = OpenDescriptors();
    std::vector<int> added;
    std::set_difference(during.begin(), during.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    // The epoll set, the wake descriptor, the signalfd, one per timer.
    EXPECT_EQ(added.size(), 5u);
    for (int fd : added) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC)
          << "descriptor " << fd << " would leak into children";
    }
    loop.KillTimer(2);
    loop.DestroyWindow();  // stops timer 1
    EXPECT_EQ(OpenDescriptors().size(), during.size() - 2);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// --- Posted messages and the quit ---

TEST_F(RunLoopTest, PostedMessagesArriveInTheOrderPosted) {
  for (std::uintptr_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER + static_cast<std::uint32_t>(i % 3), i,
                                       -static_cast<std::intptr_t>(i)));
  }
  procedure.onMessage = [&](const Message& m) {
    if (m.wParam == 49)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  ASSERT_EQ(procedure.received.size(), 50u);
  for (std::uintptr_t i = 0; i < 50; ++i) {
    EXPECT_EQ(procedure.received[i], (Message{MESSAGE_USER + static_cast<std::uint32_t>(i % 3), i,
                                              -static_cast<std::intptr_t>(i)}));
  }
}

TEST_F(RunLoopTest, TheQueueRefusesMessagesBeyondItsLimit) {
  for (std::size_t i = 0; i < PosixRunLoop::MAX_QUEUED_MESSAGES; ++i) {
    ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, i, 0));
  }
  EXPECT_FALSE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
  loop.PostQuit(0);
  RunToEnd();
  EXPECT_EQ(procedure.received.size(), PosixRunLoop::MAX_QUEUED_MESSAGES);
}

// The quit is taken only once no posted message is left, however the messages came to be
// queued around it.
TEST(PosixRunLoopQuitTest, EveryMessageQueuedAroundTheQuitIsHandledFirst) {
  HangWatchdog watchdog;
  struct Case {
    const char* name;
    int postedBeforeQuit;  // posted before Run, ahead of the quit
    bool quitBeforeRun;    // else the first message's handler asks for the quit
    int postedAfterQuit;   // posted before Run, behind the quit
    int chained;           // each handled message posts one more, this many times
  };
  const Case cases[] = {
      {"quit behind queued messages", 3, true, 0, 0},
      {"quit ahead of queued messages", 0, true, 3, 0},
      {"quit from the first handler", 4, false, 0, 0},
      {"handlers post after the quit", 1, false, 0, 5},
      {"quit before Run, then a chain", 0, true, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PosixRunLoop caseLoop;
    RecordingProcedure caseProcedure;
    caseProcedure.onGuard = [&] { caseLoop.PostQuit(GUARD_QUIT_CODE); };
    ASSERT_TRUE(caseLoop.CreateHiddenWindow(caseProcedure, 0));
    ASSERT_TRUE(caseLoop.SetTimer(GUARD_TIMER_ID, GUARD_PERIOD_MS));
    std::uintptr_t next = 0;
    for (int i = 0; i < c.postedBeforeQuit; ++i)
      ASSERT_TRUE(caseLoop.PostWindowMessage(MESSAGE_USER, next++, 0));
    if (c.quitBeforeRun)
      caseLoop.PostQuit(3);
    for (int i = 0; i < c.postedAfterQuit; ++i)
      ASSERT_TRUE(caseLoop.PostWindowMessage(MESSAGE_USER, next++, 0));
    int chainLeft = c.chained;
    caseProcedure.onMessage = [&](const Message& m) {
      if (m.wParam == 0 && !c.quitBeforeRun)
        caseLoop.PostQuit(3);
      if (chainLeft > 0) {
        --chainLeft;
        caseLoop.PostWindowMessage(MESSAGE_USER, next++, 0);
      }
      return 1;
    };

    caseLoop.Run();
    EXPECT_FALSE(caseProcedure.guardFired);
    EXPECT_EQ(caseLoop.quitCode(), 3);
    std::vector<std::uintptr_t> expected;
    for (std::uintptr_t i = 0; i < next; ++i)
      expected.push_back(i);
    std::vector<std::uintptr_t> delivered;
    for (const Message& m : caseProcedure.Of(MESSAGE_USER))
      delivered.push_back(m.wParam);
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(static_cast<int>(next), c.postedBeforeQuit + c.postedAfterQuit + c.chained);
  }
}

TEST_F(RunLoopTest, AHandlerThatQuitsDoesNotStopTheNextHandler) {
  bool laterHandlerRan = false;
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 1, 0));
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 2, 0));
  procedure.onMessage = [&](const Message& m) {
    if (m.wParam == 1)
      loop.PostQuit(0);
    if (m.wParam == 2) {
      laterHandlerRan = true;
      loop.PostQuit(-1);  // the later quit's code is the one that stands
    }
    return 1;
  };
  RunToEnd();
  EXPECT_TRUE(laterHandlerRan);
  EXPECT_EQ(loop.quitCode(), -1);
}

TEST_F(RunLoopTest, ALaterRunStartsAfresh) {
  loop.PostQuit(0);
  RunToEnd();
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 9, 0));
  procedure.onMessage = [&](const Message& m) {
    if (m.wParam == 9) {
      // The first Run took its quit: this one waits until asked again.
      EXPECT_TRUE(loop.SetTimer(7, 10));
    }
    if (m.message == MESSAGE_TIMER && m.wParam == 7)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.TicksOf(7), 1);
}

TEST_F(RunLoopTest, RunInsideAHandlerReturnsAtOnce) {
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 1, 0));
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 2, 0));
  procedure.onMessage = [&](const Message& m) {
    if (m.wParam == 1)
      loop.Run();
    if (m.wParam == 2)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.Of(MESSAGE_USER).size(), 2u);
}

// --- Timers ---

TEST_F(RunLoopTest, ATimerTicksWithItsIdAndKeepsTicking) {
  ASSERT_TRUE(loop.SetTimer(7, 10));
  procedure.onMessage = [&](const Message&) {
    if (procedure.TicksOf(7) == 5)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.received, std::vector<Message>(5, Message{MESSAGE_TIMER, 7, 0}));
}

TEST_F(RunLoopTest, TwoTimersTickEachWithItsOwnId) {
  ASSERT_TRUE(loop.SetTimer(1, 10));
  ASSERT_TRUE(loop.SetTimer(2, 25));
  procedure.onMessage = [&](const Message&) {
    if (procedure.TicksOf(1) >= 3 && procedure.TicksOf(2) >= 3)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  for (const Message& m : procedure.received) {
    EXPECT_EQ(m.message, MESSAGE_TIMER);
    EXPECT_TRUE(m.wParam == 1 || m.wParam == 2) << m.wParam;
  }
}

// Timer 7 is stopped (or restarted) on its first tick; timer 8 then ticks long enough for
// several more periods of 7 to pass.
TEST_F(RunLoopTest, KillTimerStopsOnlyThatTimer) {
  struct Case {
    const char* name;
    int extraSetTimers;  // SetTimer(7) calls before Run beyond the first
  };
  const Case cases[] = {{"set once", 0}, {"set three times", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    procedure.received.clear();
    ASSERT_TRUE(loop.SetTimer(7, 10));
    for (int i = 0; i < c.extraSetTimers; ++i)
      ASSERT_TRUE(loop.SetTimer(7, 10));
    procedure.onMessage = [&](const Message& m) {
      if (m.wParam == 7) {
        loop.KillTimer(7);
        loop.KillTimer(7);   // killing a stopped timer does nothing
        loop.KillTimer(99);  // nor one that never ran
        EXPECT_TRUE(loop.SetTimer(8, 10));
      }
      if (m.wParam == 8 && procedure.TicksOf(8) == 6) {
        loop.KillTimer(8);
        loop.PostQuit(0);
      }
      return 1;
    };
    RunToEnd();
    EXPECT_EQ(procedure.TicksOf(7), 1);
    EXPECT_EQ(procedure.TicksOf(8), 6);
  }
}

TEST_F(RunLoopTest, SetTimerAgainRestartsWithTheNewPeriod) {
  // A period far beyond the guard, replaced by a short one: the ticks come at the new pace.
  ASSERT_TRUE(loop.SetTimer(7, 60000));
  ASSERT_TRUE(loop.SetTimer(7, 10));
  procedure.onMessage = [&](const Message&) {
    if (procedure.TicksOf(7) == 3)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.TicksOf(7), 3);
}

TEST_F(RunLoopTest, RestartingATimerFromItsTickKeepsOneTimer) {
  // Each tick restarts the timer: still one timer, ticking with the same id.
  ASSERT_TRUE(loop.SetTimer(7, 10));
  procedure.onMessage = [&](const Message& m) {
    if (m.wParam == 7 && procedure.TicksOf(7) < 4) {
      EXPECT_TRUE(loop.SetTimer(7, 20));
    }
    if (m.wParam == 7 && procedure.TicksOf(7) == 4) {
      loop.KillTimer(7);
      EXPECT_TRUE(loop.SetTimer(8, 10));
    }
    if (m.wParam == 8 && procedure.TicksOf(8) == 5)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.TicksOf(7), 4);
}

TEST_F(RunLoopTest, NoTickIsDeliveredAfterTheQuit) {
  struct Case {
    const char* name;
    bool quitBeforeRun;
  };
  const Case cases[] = {{"quit from the first tick", false}, {"quit before Run", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    procedure.received.clear();
    ASSERT_TRUE(loop.SetTimer(7, 10));
    if (c.quitBeforeRun) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the timer is due
      ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
      loop.PostQuit(0);
    }
    procedure.onMessage = [&](const Message& m) {
      if (m.message == MESSAGE_TIMER) {
        loop.PostQuit(0);
        EXPECT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
      } else {
        // While this runs the timer comes due again, after the quit was asked for.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      return 1;
    };
    RunToEnd();
    EXPECT_EQ(procedure.TicksOf(7), c.quitBeforeRun ? 0 : 1);
    EXPECT_EQ(procedure.Of(MESSAGE_USER).size(), 1u);
    loop.KillTimer(7);
  }
}

TEST_F(RunLoopTest, TheTimersOfADestroyedWindowStop) {
  ASSERT_TRUE(loop.SetTimer(7, 10));
  procedure.onMessage = [&](const Message& m) {
    if (m.message == MESSAGE_TIMER && m.wParam == 7) {
      loop.DestroyWindow();
      // A fresh window, so that Run goes on long enough to see whether 7 still ticks.
      EXPECT_TRUE(loop.CreateHiddenWindow(procedure, 0));
      EXPECT_TRUE(loop.SetTimer(GUARD_TIMER_ID, GUARD_PERIOD_MS));
      EXPECT_TRUE(loop.SetTimer(8, 10));
    }
    if (m.wParam == 8 && procedure.TicksOf(8) == 6)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.TicksOf(7), 1);
}

// --- Watched descriptors ---

TEST_F(RunLoopTest, AWatchedPipeIsServedOnTheLoopThreadWhenWritten) {
  Pipe pipe;
  ASSERT_TRUE(pipe.read);
  std::string got;
  std::thread::id servedOn;
  ASSERT_TRUE(loop.Watch(pipe.read.get(), [&] {
    servedOn = std::this_thread::get_id();
    got += pipe.Take(64);
    if (got == "ping")
      loop.PostQuit(0);
  }));
  // Written from another thread once the loop is likely waiting: the write must wake it.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pipe.Put("ping");
  });
  RunToEnd();
  writer.join();
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(servedOn, std::this_thread::get_id());
}

TEST_F(RunLoopTest, WatchRefusesWhatItCannotWatch) {
  Pipe pipe;
  TempDir dir;
  const std::string path = dir.Write("plain.txt", "x");  // a regular file: epoll refuses it
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  int closedFd = ::dup(pipe.read.get());
  ::close(closedFd);
  struct Case {
    const char* name;
    int fd;
    bool withCallback;
  };
  const Case cases[] = {
      {"negative fd", -1, true},
      {"closed fd", closedFd, true},
      {"regular file", file.get(), true},
      {"empty callback", pipe.read.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> ready;
    if (c.withCallback)
      ready = [] {};
    EXPECT_FALSE(loop.Watch(c.fd, ready));
  }
  loop.Unwatch(pipe.read.get());  // never watched: nothing happens
  loop.Unwatch(-1);
}

TEST_F(RunLoopTest, WatchingAgainReplacesTheCallback) {
  Pipe pipe;
  int first = 0;
  int second = 0;
  ASSERT_TRUE(loop.Watch(pipe.read.get(), [&] { ++first; }));
  ASSERT_TRUE(loop.Watch(pipe.read.get(), [&] {
    ++second;
    pipe.Take(64);
    loop.PostQuit(0);
  }));
  pipe.Put("x");
  RunToEnd();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(RunLoopTest, UnwatchInsideACallbackIsSafe) {
  // Both pipes are readable in the same round; whichever callback runs first unwatches both
  // (its own fd and the other), so the other must not run from the round's stale event.
  Pipe a;
  Pipe b;
  int calls = 0;
  const auto unwatchBoth = [&](std::string tag) {
    return [&, tag] {
      ++calls;
      loop.Unwatch(a.read.get());
      loop.Unwatch(b.read.get());
      // The callback's own state outlives its unwatching while it runs.
      EXPECT_FALSE(tag.empty());
      loop.PostQuit(0);
    };
  };
  ASSERT_TRUE(loop.Watch(a.read.get(), unwatchBoth("a")));
  ASSERT_TRUE(loop.Watch(b.read.get(), unwatchBoth("b")));
  a.Put("x");
  b.Put("x");
  RunToEnd();
  EXPECT_EQ(calls, 1);
}

TEST_F(RunLoopTest, AClosedWatchedFdsNumberCanBeWatchedAgain) {
  auto first = std::make_unique<Pipe>();
  const int number = first->read.get();
  ASSERT_TRUE(loop.Watch(number, [] { ADD_FAILURE() << "the closed pipe's callback ran"; }));
  first.reset();  // closed without Unwatch
  Pipe second;
  // The lowest free numbers come back: the new pipe's read end has the old number.
  ASSERT_EQ(second.read.get(), number);
  bool served = false;
  ASSERT_TRUE(loop.Watch(number, [&] {
    served = true;
    second.Take(64);
    loop.PostQuit(0);
  }));
  second.Put("x");
  RunToEnd();
  EXPECT_TRUE(served);
}

TEST_F(RunLoopTest, AfterTheQuitReadableDescriptorsAreServedUntilDry) {
  Pipe pipe;
  std::string got;
  int posted = 0;
  ASSERT_TRUE(loop.Watch(pipe.read.get(), [&] {
    got += pipe.Take(1);  // one byte a round
    if (got.size() == 3)
      posted += loop.PostWindowMessage(MESSAGE_USER, 0, 0) ? 1 : 0;
  }));
  pipe.Put("abcdef");
  loop.PostQuit(0);
  RunToEnd();
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(procedure.Of(MESSAGE_USER).size(), 1u);  // a message posted meanwhile is handled
}

TEST_F(RunLoopTest, ADescriptorThatNeverRunsDryCannotHoldOffTheQuit) {
  // An eventfd that stays readable because its callback never reads it.
  UniqueFd busy(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(busy);
  int calls = 0;
  ASSERT_TRUE(loop.Watch(busy.get(), [&] { ++calls; }));
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
  procedure.onMessage = [&](const Message&) {
    loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, PosixRunLoop::MAX_ROUNDS_AFTER_QUIT);
}

// --- Stop signals ---

// The stop signals blocked in this thread for one test, as the entry point blocks them; what
// is still pending at the end is taken back before the old mask returns.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    ::sigemptyset(&set_);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      ::sigaddset(&set_, sig);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~StopSignalsBlocked() {
    const timespec now{};
    while (::sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  bool Pending(int sig) const {
    sigset_t pending;
    ::sigpending(&pending);
    return ::sigismember(&pending, sig) == 1;
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

class StopSignalTest : public RunLoopTest, public testing::WithParamInterface<int> {
 protected:
  StopSignalsBlocked blocked;
};

TEST_P(StopSignalTest, ASignalWhileRunningIsDeliveredWithItsNumber) {
  const int sig = GetParam();
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
  procedure.onMessage = [&](const Message& m) {
    if (m.message == MESSAGE_USER)
      ::raise(sig);
    if (m.message == MESSAGE_STOP_REQUESTED)
      loop.PostQuit(-1);
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.received,
            (std::vector<Message>{{MESSAGE_USER, 0, 0},
                                  {MESSAGE_STOP_REQUESTED, static_cast<std::uintptr_t>(sig), 0}}));
  EXPECT_FALSE(blocked.Pending(sig));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM  ? "sigterm"
                                              : info.param == SIGINT ? "sigint"
                                                                     : "sighup");
                         });

// The SIGTERM that the host watch queues for the module is told as the host's end (0); one with
// another value, or from kill, keeps its number.
TEST_F(RunLoopTest, TheHostWatchsOwnStopIsDeliveredAsTheHostsEnd) {
  StopSignalsBlocked blocked;
  for (const int value : {quillet_core::posix::HOST_ENDED_SIGNAL_VALUE, 7}) {
    SCOPED_TRACE(value);
    procedure.received.clear();
    sigval carried{};
    carried.sival_int = value;
    // To this thread, which blocks it: sent to the process, the signal could go to the
    // fixture's watchdog thread, which does not, and end the test program.
    ASSERT_EQ(::pthread_sigqueue(::pthread_self(), SIGTERM, carried), 0);
    procedure.onMessage = [&](const Message& m) {
      if (m.message == MESSAGE_STOP_REQUESTED)
        loop.PostQuit(-1);
      return 1;
    };
    RunToEnd();
    const std::uintptr_t told = value == quillet_core::posix::HOST_ENDED_SIGNAL_VALUE ? 0 : SIGTERM;
    EXPECT_EQ(procedure.received, (std::vector<Message>{{MESSAGE_STOP_REQUESTED, told, 0}}));
  }
}

TEST_F(RunLoopTest, AStopPendingBeforeRunComesBeforeThePostedMessages) {
  StopSignalsBlocked blocked;
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
  ::raise(SIGTERM);
  procedure.onMessage = [&](const Message& m) {
    if (m.message == MESSAGE_USER)
      loop.PostQuit(0);
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.received,
            (std::vector<Message>{{MESSAGE_STOP_REQUESTED, SIGTERM, 0}, {MESSAGE_USER, 0, 0}}));
}

// Once the quit is asked for, a stop is still told (it decides the exit code last), and one
// that comes after Run has returned waits, pending, without cutting anything short.
TEST_F(RunLoopTest, AStopWhileWindingDownIsToldAndOneAfterRunWaits) {
  StopSignalsBlocked blocked;
  ASSERT_TRUE(loop.PostWindowMessage(MESSAGE_USER, 0, 0));
  procedure.onMessage = [&](const Message& m) {
    if (m.message == MESSAGE_USER) {
      loop.PostQuit(0);
      ::raise(SIGHUP);
    }
    return 1;
  };
  RunToEnd();
  EXPECT_EQ(procedure.Of(MESSAGE_STOP_REQUESTED),
            (std::vector<Message>{{MESSAGE_STOP_REQUESTED, SIGHUP, 0}}));
  ::raise(SIGINT);
  EXPECT_TRUE(blocked.Pending(SIGINT));
  EXPECT_EQ(procedure.Of(MESSAGE_STOP_REQUESTED).size(), 1u);
}

}  // namespace
}  // namespace quillet_test
