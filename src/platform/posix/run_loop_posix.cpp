#include "platform/posix/run_loop_posix.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace quillet_core::posix {
namespace {

constexpr std::uint64_t WAKE_TOKEN = 0;
constexpr std::uint64_t STOP_TOKEN = ~std::uint64_t{0};
constexpr int MAX_EVENTS = 64;
// The bounds window timers apply to a period.
constexpr std::uint32_t TIMER_MINIMUM_MS = 10;
constexpr std::uint32_t TIMER_MAXIMUM_MS = 0x7FFFFFFF;
constexpr std::intptr_t CREATE_REFUSED = -1;

// Reads one 8-byte counter (eventfd, timerfd), retrying when a signal interrupts the read.
bool ReadCounter(int fd, std::uint64_t& value) {
  for (;;) {
    const ssize_t n = ::read(fd, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value))
      return true;
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
}

// Registers `fd` with the epoll set (or changes its registration) under `token`.
bool EpollControl(int epoll, int operation, int fd, std::uint64_t token) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = token;
  return ::epoll_ctl(epoll, operation, fd, &event) == 0;
}

// A period as the interval and first expiry of a timerfd.
itimerspec PeriodSpec(std::uint32_t periodMs) {
  const std::uint32_t ms = std::clamp(periodMs, TIMER_MINIMUM_MS, TIMER_MAXIMUM_MS);
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(ms / 1000);
  spec.it_interval.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  return spec;
}

// The signals that ask the module to stop.
sigset_t StopSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool BlockStopSignals() {
  const sigset_t set = StopSignals();
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// Sets up the epoll set and the wake descriptor; a loop without them makes no window. A loop
// without its signalfd still runs: the stop signals then keep their default action.
PosixRunLoop::PosixRunLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wake_ || !EpollControl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), WAKE_TOKEN)) {
    epoll_.reset();
    wake_.reset();
    return;
  }
  const sigset_t set = StopSignals();
  stop_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (stop_ && !EpollControl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), STOP_TOKEN))
    stop_.reset();
}

// A window still alive gets no MESSAGE_DESTROY here: its procedure may be gone already.
PosixRunLoop::~PosixRunLoop() = default;

// Makes the window and delivers MESSAGE_CREATE with the creation parameter.
bool PosixRunLoop::CreateHiddenWindow(platform::WindowProcedure& procedure,
                                      std::intptr_t creationParameter) {
  if (!epoll_ || window_ != WindowState::None)
    return false;
  window_ = WindowState::Alive;
  procedure_ = &procedure;
  if (Deliver(platform::MESSAGE_CREATE, 0, creationParameter) == CREATE_REFUSED) {
    DestroyWindow();
    return false;
  }
  // The create handling may have destroyed the window itself.
  return window_ == WindowState::Alive;
}

// Whether the window exists.
bool PosixRunLoop::IsWindow() {
  return window_ != WindowState::None;
}

// Delivers MESSAGE_DESTROY, then forgets the window's messages and timers.
void PosixRunLoop::DestroyWindow() {
  if (window_ != WindowState::Alive)
    return;
  window_ = WindowState::Destroying;
  Deliver(platform::MESSAGE_DESTROY, 0, 0);
  window_ = WindowState::None;
  procedure_ = nullptr;
  while (!timers_.empty())
    RemoveTimer(timers_.begin());
  queue_.clear();
}

// Queues a message for the window.
bool PosixRunLoop::PostWindowMessage(std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam) {
  if (window_ != WindowState::Alive || queue_.size() >= MAX_QUEUED_MESSAGES)
    return false;
  try {
    queue_.push_back(Posted{message, wParam, lParam});
  } catch (const std::bad_alloc&) {
    return false;
  }
  Signal();
  return true;
}

// Starts or restarts the timer `id` on its own timerfd.
bool PosixRunLoop::SetTimer(std::uintptr_t id, std::uint32_t periodMs) {
  if (window_ != WindowState::Alive)
    return false;
  const itimerspec spec = PeriodSpec(periodMs);
  const auto running = timers_.find(id);
  if (running != timers_.end()) {
    // Re-arming also clears expirations not read yet, so the next tick is a full period away.
    return ::timerfd_settime(running->second.fd.get(), 0, &spec, nullptr) == 0;
  }
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd || ::timerfd_settime(fd.get(), 0, &spec, nullptr) != 0)
    return false;
  const std::uint64_t token = nextToken_++;
  try {
    sources_.emplace(token, Source{SourceKind::Timer, id, -1});
    timers_.emplace(id, Timer{UniqueFd(), token});
  } catch (const std::bad_alloc&) {
    sources_.erase(token);
    return false;
  }
  if (!EpollControl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), token)) {
    sources_.erase(token);
    timers_.erase(id);
    return false;
  }
  timers_.at(id).fd = std::move(fd);
  return true;
}

// Stops the timer `id`.
void PosixRunLoop::KillTimer(std::uintptr_t id) {
  const auto timer = timers_.find(id);
  if (timer != timers_.end())
    RemoveTimer(timer);
}

// Sets the quit flag; Run takes it once the queue is empty.
void PosixRunLoop::PostQuit(std::int32_t code) {
  quitRequested_ = true;
  quitCode_ = code;
  Signal();
}

// The loop: posted messages first, then one epoll round of timers and descriptors; after the
// quit, descriptors already readable are served for a bounded number of rounds.
void PosixRunLoop::Run() {
  if (!epoll_ || running_)
    return;
  running_ = true;
  // A stop that came while the module was being set up goes before the start message.
  while (DispatchStop()) {
  }
  int roundsAfterQuit = 0;
  for (;;) {
    DeliverQueuedMessages();
    bool served = false;
    if (!Ending()) {
      // Messages posted by the handlers just run keep the wait from blocking.
      if (!WaitAndDispatch(queue_.empty() ? -1 : 0, served))
        break;
      continue;
    }
    if (!queue_.empty())
      continue;
    if (roundsAfterQuit >= MAX_ROUNDS_AFTER_QUIT)
      break;
    if (!WaitAndDispatch(0, served))
      break;
    if (!served && queue_.empty())
      break;
    if (served)
      ++roundsAfterQuit;
  }
  quitRequested_ = false;  // the quit is taken; a later Run runs afresh
  running_ = false;
}

// Watches `fd` for readability, or replaces the callback of a watched fd.
bool PosixRunLoop::Watch(int fd, std::function<void()> ready) {
  if (!epoll_ || fd < 0 || !ready)
    return false;
  std::shared_ptr<const std::function<void()>> callback;
  try {
    callback = std::make_shared<const std::function<void()>>(std::move(ready));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const auto watched = watches_.find(fd);
  if (watched != watches_.end()) {
    if (EpollControl(epoll_.get(), EPOLL_CTL_MOD, fd, watched->second.token)) {
      watched->second.ready = std::move(callback);
      return true;
    }
    if (errno != ENOENT)
      return false;
    // The old descriptor was closed without Unwatch and its number reused: start afresh.
    sources_.erase(watched->second.token);
    watches_.erase(watched);
  }
  const std::uint64_t token = nextToken_++;
  try {
    sources_.emplace(token, Source{SourceKind::Watch, 0, fd});
    watches_.emplace(fd, Watched{token, std::move(callback)});
  } catch (const std::bad_alloc&) {
    sources_.erase(token);
    return false;
  }
  if (!EpollControl(epoll_.get(), EPOLL_CTL_ADD, fd, token)) {
    sources_.erase(token);
    watches_.erase(fd);
    return false;
  }
  return true;
}

// Stops watching `fd`.
void PosixRunLoop::Unwatch(int fd) {
  const auto watched = watches_.find(fd);
  if (watched != watches_.end())
    RemoveWatch(watched);
}

// Whether Run is winding down: the quit was asked for, or no window is left to serve.
bool PosixRunLoop::Ending() const {
  return quitRequested_ || window_ == WindowState::None;
}

// Hands one message to the window procedure.
std::intptr_t PosixRunLoop::Deliver(std::uint32_t message, std::uintptr_t wParam,
                                    std::intptr_t lParam) {
  if (procedure_ == nullptr)
    return 0;
  return procedure_->HandleMessage(message, wParam, lParam);
}

// Delivers the messages queued now, in order; those they post wait for the next round, so
// that a handler that keeps posting cannot starve the timers and descriptors.
void PosixRunLoop::DeliverQueuedMessages() {
  for (std::size_t pending = queue_.size(); pending > 0 && !queue_.empty(); --pending) {
    const Posted posted = queue_.front();
    queue_.pop_front();
    if (window_ == WindowState::Alive)
      Deliver(posted.message, posted.wParam, posted.lParam);
  }
}

// Waits up to `timeoutMs` (-1: without limit) and dispatches what is ready; `served` tells
// whether a descriptor callback ran. False when epoll itself fails.
bool PosixRunLoop::WaitAndDispatch(int timeoutMs, bool& served) {
  epoll_event events[MAX_EVENTS];
  int count = 0;
  do {
    count = ::epoll_wait(epoll_.get(), events, MAX_EVENTS, timeoutMs);
  } while (count < 0 && errno == EINTR);
  if (count < 0)
    return false;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t token = events[i].data.u64;
    if (token == WAKE_TOKEN) {
      DrainWake();
      continue;
    }
    if (token == STOP_TOKEN) {
      if (DispatchStop())
        served = true;
      continue;
    }
    // An earlier callback of this round may have removed the source.
    const auto source = sources_.find(token);
    if (source == sources_.end())
      continue;
    const Source found = source->second;
    if (found.kind == SourceKind::Timer) {
      DispatchTimer(found);
    } else if (DispatchWatch(found, token)) {
      served = true;
    }
  }
  return true;
}

// Delivers one MESSAGE_TIMER for however many periods have passed, unless the loop is ending.
void PosixRunLoop::DispatchTimer(const Source& source) {
  if (Ending())
    return;
  const auto timer = timers_.find(source.timerId);
  if (timer == timers_.end())
    return;
  std::uint64_t expirations = 0;
  // Nothing to read: the timer was restarted after this round's wait returned.
  if (!ReadCounter(timer->second.fd.get(), expirations))
    return;
  Deliver(platform::MESSAGE_TIMER, source.timerId, 0);
}

// Runs the ready callback of a watched descriptor; false when it is no longer watched.
bool PosixRunLoop::DispatchWatch(const Source& source, std::uint64_t token) {
  const auto watched = watches_.find(source.fd);
  if (watched == watches_.end() || watched->second.token != token)
    return false;
  const std::shared_ptr<const std::function<void()>> ready = watched->second.ready;
  (*ready)();
  return true;
}

// Takes one pending stop signal, if any, and delivers it to the window; false when none was
// pending (or no window is left to tell).
bool PosixRunLoop::DispatchStop() {
  if (!stop_)
    return false;
  signalfd_siginfo info{};
  ssize_t n = 0;
  do {
    n = ::read(stop_.get(), &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof info))
    return false;
  if (window_ == WindowState::Alive)
    Deliver(platform::MESSAGE_STOP_REQUESTED, info.ssi_signo, 0);
  return true;
}

// Resets the wake descriptor; the queue itself says what is pending.
void PosixRunLoop::DrainWake() {
  std::uint64_t ignored = 0;
  ReadCounter(wake_.get(), ignored);
}

// Makes the wake descriptor readable so that a waiting loop looks at the queue.
void PosixRunLoop::Signal() {
  if (!wake_)
    return;
  const std::uint64_t one = 1;
  ssize_t n = 0;
  do {
    n = ::write(wake_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // A full counter (EAGAIN) already wakes the loop.
}

// Takes a timer out of the epoll set and closes its descriptor.
void PosixRunLoop::RemoveTimer(std::map<std::uintptr_t, Timer>::iterator timer) {
  if (timer->second.fd)
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, timer->second.fd.get(), nullptr);
  sources_.erase(timer->second.token);
  timers_.erase(timer);
}

// Takes a watched descriptor out of the epoll set (it may have been closed already).
void PosixRunLoop::RemoveWatch(std::unordered_map<int, Watched>::iterator watch) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch->first, nullptr);
  sources_.erase(watch->second.token);
  watches_.erase(watch);
}

}  // namespace quillet_core::posix
