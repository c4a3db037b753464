// Run loop on POSIX: the hidden window's posted messages, its timers, the descriptors a
// driver asks to have watched, and the signals that ask the process to stop, all delivered on
// the one thread that calls Run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/posix/fd_watcher.h"
#include "platform/posix/unique_fd.h"
#include "platform/run_loop.h"

namespace quillet_core::posix {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts
// later: they stay pending until a run loop takes them. The entry point calls it first, before
// any thread exists. False when the mask could not be changed.
bool BlockStopSignals();

// Every member is called on the loop's own thread (the one that calls Run). The loop holds one
// window at a time; a destroyed window may be followed by a new one.
class PosixRunLoop : public platform::RunLoop, public FdWatcher {
 public:
  PosixRunLoop();
  ~PosixRunLoop() override;
  PosixRunLoop(const PosixRunLoop&) = delete;
  PosixRunLoop& operator=(const PosixRunLoop&) = delete;

  // Makes the window and delivers MESSAGE_CREATE to `procedure` (the window already exists
  // while that runs). False when a window exists already, when the loop could not be set up,
  // or when the procedure answers MESSAGE_CREATE with -1 (the window is then destroyed again).
  bool CreateHiddenWindow(platform::WindowProcedure& procedure,
                          std::intptr_t creationParameter) override;

  // True from the start of MESSAGE_CREATE until MESSAGE_DESTROY has been handled.
  bool IsWindow() override;

  // Delivers MESSAGE_DESTROY, then drops the window's queued messages and timers.
  void DestroyWindow() override;

  // Queues a message (FIFO). False when there is no window, the window is being destroyed, or
  // the queue already holds MAX_QUEUED_MESSAGES.
  bool PostWindowMessage(std::uint32_t message, std::uintptr_t wParam,
                         std::intptr_t lParam) override;

  // Starts timer `id`, or restarts it with the new period when it runs already. Periods are
  // clamped to 10 ms .. 0x7FFFFFFF ms, as window timers are. False without a window.
  bool SetTimer(std::uintptr_t id, std::uint32_t periodMs) override;

  // Stops timer `id`; nothing happens for an id that does not run.
  void KillTimer(std::uintptr_t id) override;

  // Asks Run to return once no posted message is left; ticks due from now on are dropped.
  void PostQuit(std::int32_t code) override;

  // Delivers messages, timer ticks and descriptor callbacks until the quit is taken, or until
  // no window exists and nothing is queued. A stop signal (SIGTERM, SIGINT, SIGHUP, blocked by
  // BlockStopSignals) is taken from a signalfd and delivered as MESSAGE_STOP_REQUESTED with the
  // signal number, before anything else that is due, and also while the loop winds down; one
  // already pending when Run begins comes before the first posted message. Signals that come
  // after Run has returned stay pending: nothing of the teardown is cut short by them. Before it
  // returns, descriptors already readable are served until none is, for at most
  // MAX_ROUNDS_AFTER_QUIT rounds. A Run called from inside Run returns at once.
  void Run() override;

  // Has `ready` called from Run whenever `fd` is readable or hung up; watching a watched fd
  // again replaces its callback. False for a descriptor epoll cannot watch.
  bool Watch(int fd, std::function<void()> ready) override;

  // Stops watching `fd`; safe from inside any ready callback, its own included.
  void Unwatch(int fd) override;

  // The code of the last PostQuit.
  std::int32_t quitCode() const { return quitCode_; }

  // As many posted messages as a window's queue holds; PostWindowMessage fails beyond it.
  static constexpr std::size_t MAX_QUEUED_MESSAGES = 10000;
  // Callback rounds still served after the quit before Run gives up on a busy descriptor.
  static constexpr int MAX_ROUNDS_AFTER_QUIT = 1000;

 private:
  enum class WindowState { None, Alive, Destroying };
  enum class SourceKind { Timer, Watch };

  struct Posted {
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
  };
  // What one epoll token stands for.
  struct Source {
    SourceKind kind;
    std::uintptr_t timerId;
    int fd;
  };
  struct Timer {
    UniqueFd fd;
    std::uint64_t token;
  };
  struct Watched {
    std::uint64_t token;
    // Shared so that a callback that unwatches itself keeps running on a live object.
    std::shared_ptr<const std::function<void()>> ready;
  };

  bool Ending() const;
  std::intptr_t Deliver(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
  void DeliverQueuedMessages();
  bool WaitAndDispatch(int timeoutMs, bool& served);
  void DispatchTimer(const Source& source);
  bool DispatchWatch(const Source& source, std::uint64_t token);
  bool DispatchStop();
  void DrainWake();
  void Signal();
  void RemoveTimer(std::map<std::uintptr_t, Timer>::iterator timer);
  void RemoveWatch(std::unordered_map<int, Watched>::iterator watch);

  UniqueFd epoll_;
  UniqueFd wake_;
  UniqueFd stop_;  // signalfd of the stop signals; none when it could not be made
  WindowState window_ = WindowState::None;
  platform::WindowProcedure* procedure_ = nullptr;
  std::deque<Posted> queue_;
  bool quitRequested_ = false;
  std::int32_t quitCode_ = 0;
  bool running_ = false;
  std::uint64_t nextToken_ = 1;  // 0 is the wake descriptor
  std::unordered_map<std::uint64_t, Source> sources_;
  std::map<std::uintptr_t, Timer> timers_;
  std::unordered_map<int, Watched> watches_;
};

}  // namespace quillet_core::posix
