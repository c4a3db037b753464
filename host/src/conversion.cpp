// Conversion::Run: one module run from the region's creation to its removal.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "after_print.h"
#include "host_region.h"
#include "module_locator.h"
#include "module_process.h"
#include "output_drain.h"
#include "protocol/job_status.h"
#include "quillet/host.h"
#include "request_record.h"
#include "result_message.h"

namespace quillet_host {

namespace {

using Clock = std::chrono::steady_clock;

// Without a process descriptor the run looks at the module this often.
constexpr std::chrono::milliseconds kReapStep{5};

bool operator==(const Progress& a, const Progress& b) {
  return a.status == b.status && a.jobId == b.jobId && a.pagesPrinted == b.pagesPrinted;
}

// A result that ends the run before the module ran.
ConversionResult HostFailure(ConversionResult result, ErrorKind kind, std::string message) {
  result.outcome = Outcome::HostFailed;
  result.error = kind;
  result.message = std::move(message);
  return result;
}

// Tells the caller about a reading that differs from the last one told.
void Report(const RunOptions& options, const Progress& reading, Progress& told) {
  if (reading == told)
    return;
  told = reading;
  if (options.onProgress)
    options.onProgress(reading);
}

// Fills exit status, module code and signal from a wait status.
void TakeWaitStatus(ConversionResult& result, int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    const int status = WEXITSTATUS(waitStatus);
    result.exitStatus = status;
    // The module's codes are signed 32-bit numbers of which the process status keeps 8 bits.
    result.moduleCode = status >= 128 ? status - 256 : status;
  } else if (WIFSIGNALED(waitStatus)) {
    result.signal = WTERMSIG(waitStatus);
  }
}

// Whether `fd` is readable at this moment; false for -1.
bool ReadableNow(int fd) {
  if (fd < 0)
    return false;
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The milliseconds from now to `at` for poll: at least 0.
int MillisecondsUntil(Clock::time_point at) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// Takes what is left in the module's pipes once it has ended, and what a process it started
// still writes on them until `linger` is up.
void DrainAfterTheEnd(detail::OutputDrain& drain, std::chrono::milliseconds linger) {
  const Clock::time_point end = Clock::now() + linger;
  while (drain.open()) {
    pollfd fds[detail::OutputDrain::kPollEntries];
    const nfds_t count = drain.Watch(fds);
    const int timeout = MillisecondsUntil(end);
    const int ready = ::poll(fds, count, timeout);
    if (ready > 0)
      drain.ReadReady(fds, count);
    else if (ready == 0 || errno != EINTR)
      return;
    if (timeout == 0)
      return;
  }
}

// What the run saw of the module while it ran.
struct Followed {
  Progress told;  // the last reading told to the caller
  bool termSent = false;
  bool killedAfterGrace = false;
};

// Follows the module until it has ended, on this thread alone: one poll waits for its output,
// its end, a cancellation and the next look at the record, so the run starts no thread and its
// end waits for none.
Followed FollowUntilTheEnd(detail::ModuleProcess& process, detail::HostRegion& region,
                           detail::OutputDrain& drain, const RunOptions& options,
                           const std::atomic<bool>& cancelRequested) {
  const auto interval =
      options.pollInterval.count() > 0 ? options.pollInterval : std::chrono::milliseconds(20);
  // A fresh record reads StatusNone, job 0, no pages: only what differs from that is news.
  Followed run;
  Clock::time_point killAt{};
  bool namesRemoved = false;
  bool watchCancelFd = options.cancelFd >= 0;
  Clock::time_point nextLook = Clock::now() + interval;
  for (;;) {
    pollfd fds[detail::OutputDrain::kPollEntries + 2];
    const nfds_t pipes = drain.Watch(fds);
    nfds_t count = pipes;
    if (process.pidfd() >= 0)
      fds[count++] = {process.pidfd(), POLLIN, 0};
    const nfds_t cancelEntry = count;
    if (watchCancelFd)
      fds[count++] = {options.cancelFd, POLLIN, 0};
    Clock::time_point wakeAt = nextLook;
    if (run.termSent && !run.killedAfterGrace)
      wakeAt = std::min(wakeAt, killAt);
    int timeout = MillisecondsUntil(wakeAt);
    if (process.pidfd() < 0)
      timeout = std::min(timeout, static_cast<int>(kReapStep.count()));
    // A signal only means: look again.
    const int ready = ::poll(fds, count, timeout);
    const bool output = ready > 0 && drain.ReadReady(fds, pipes);
    bool cancelFdReady = false;
    if (ready > 0 && watchCancelFd && fds[cancelEntry].revents != 0) {
      cancelFdReady = (fds[cancelEntry].revents & POLLNVAL) == 0;
      watchCancelFd = false;  // it stays readable: once is enough
    }
    if (process.TryReap())
      return run;
    const Clock::time_point now = Clock::now();
    const bool look = now >= nextLook;
    if (look)
      nextLook = now + interval;
    // The module writes a line with every status it sets, so a line is a moment to read the
    // record too. A module may keep the lock for a while: the reading is skipped then.
    if (look || output) {
      Progress reading;
      if (region.ReadProgress(reading, detail::HostRegion::LockWait::DoNotWait))
        Report(options, reading, run.told);
    }
    // Not reaped yet, so the pid is still the module's; its descriptor table is read at the
    // steady pace only.
    if (!namesRemoved && (look || run.told.status != Status::None))
      namesRemoved = region.RemoveNamesOnceOpened(process.pid(), run.told);
    if ((cancelRequested || cancelFdReady) && !run.termSent) {
      process.Signal(SIGTERM);
      run.termSent = true;
      killAt = now + options.terminateGrace;
    } else if (run.termSent && !run.killedAfterGrace && now >= killAt) {
      process.Signal(SIGKILL);
      run.killedAfterGrace = true;
    }
  }
}

// The steps after the print on the module's PDF. When one fails, the module's PDF is removed
// as well: it is not what was asked for (not encrypted, say).
void FinishTheWrittenPdf(const ConversionRequest& request, const RunOptions& options,
                         ConversionResult& result) {
  const StepsResult steps = FinishPdf(request.outputFile, request, options);
  if (steps.ok)
    return;
  ::unlink(request.outputFile.c_str());
  result.outcome = Outcome::StepFailed;
  result.error = ErrorKind::StepFailed;
  result.failedStep = steps.step;
  result.message = "the module made the PDF, but the step '" + steps.step +
                   "' after the print failed: " + steps.message;
}

// The run itself; may throw (allocation), which Run turns into a result.
ConversionResult RunModule(const ConversionRequest& request, const RunOptions& options,
                           const std::atomic<bool>& cancelRequested) {
  ConversionResult result;
  if (cancelRequested || ReadableNow(options.cancelFd)) {
    result.outcome = Outcome::Cancelled;
    result.error = ErrorKind::Cancelled;
    result.message = "cancelled before the module was started";
    return result;
  }
  quillet_protocol::ModuleSettings record;
  std::string error;
  if (!detail::BuildRecord(request, record, error) || !detail::CheckAfterPrintSteps(request, error))
    return HostFailure(std::move(result), ErrorKind::InvalidRequest, "invalid request: " + error);
  const auto module = detail::LocateModule(options.modulePath, error);
  if (!module)
    return HostFailure(std::move(result), ErrorKind::ModuleNotFound, error);
  result.modulePath = *module;

  // Declared first, so that it is removed last: after the module has been reaped.
  detail::HostRegion region;
  if (!region.Create(record, error))
    return HostFailure(std::move(result), ErrorKind::RegionFailed, error);
  result.regionName = region.regionName();
  result.lockName = region.lockName();

  detail::ModuleProcess process;
  if (!process.Start(*module, {"--config-id=" + region.regionName()}, error))
    return HostFailure(std::move(result), ErrorKind::StartFailed, error);
  detail::OutputDrain drain(process.TakeStdout(), process.TakeStderr());
  Followed run = FollowUntilTheEnd(process, region, drain, options, cancelRequested);
  result.killedAfterGrace = run.killedAfterGrace;
  // The last word of the module, which may have come after the last reading; a module that
  // has ended holds no lock.
  if (region.ReadProgress(result.last))
    Report(options, result.last, run.told);
  else
    result.last = run.told;

  DrainAfterTheEnd(drain, options.outputLinger);
  detail::DrainedOutput lines = drain.Finish();
  result.output = std::move(lines.out);
  result.errors = std::move(lines.err);
  result.droppedLines = lines.droppedLines;
  TakeWaitStatus(result, process.waitStatus());

  detail::RunEnd end;
  end.inMemory = request.outputInMemory;
  end.cancelSent = run.termSent;
  end.statusLost = process.statusLost();
  end.graceMs = options.terminateGrace.count();
  detail::Conclude(result, end);
  if (result.ok() && !request.outputInMemory && HasAfterPrintSteps(request))
    FinishTheWrittenPdf(request, options, result);
  return result;
}

}  // namespace

Conversion::Conversion(ConversionRequest request, RunOptions options)
    : request_(std::move(request)), options_(std::move(options)) {}

ConversionResult Conversion::Run(std::stop_token stop) noexcept {
  try {
    const std::stop_callback onStop(stop, [this] { Cancel(); });
    return RunModule(request_, options_, cancelRequested_);
  } catch (const std::exception& e) {
    ConversionResult result;
    result.message = std::string("internal error: ") + e.what();
    return result;
  } catch (...) {
    ConversionResult result;
    result.message = "internal error";
    return result;
  }
}

void Conversion::Cancel() noexcept {
  cancelRequested_ = true;
}

ConversionResult Convert(const ConversionRequest& request, const RunOptions& options,
                         std::stop_token stop) noexcept {
  try {
    Conversion conversion(request, options);
    return conversion.Run(std::move(stop));
  } catch (...) {
    ConversionResult result;
    result.message = "internal error: out of memory";
    return result;
  }
}

std::string_view StatusName(Status status) noexcept {
  return quillet_protocol::StatusName(static_cast<std::int32_t>(status));
}

std::string_view ErrorKindName(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::None:
      return "none";
    case ErrorKind::InvalidRequest:
      return "invalid-request";
    case ErrorKind::ModuleNotFound:
      return "module-not-found";
    case ErrorKind::RegionFailed:
      return "region-failed";
    case ErrorKind::StartFailed:
      return "start-failed";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::JobCancelled:
      return "job-cancelled";
    case ErrorKind::ModuleError:
      return "module-error";
    case ErrorKind::InactivityTimeout:
      return "inactivity-timeout";
    case ErrorKind::SettingsFailed:
      return "settings-failed";
    case ErrorKind::PrinterSetupFailed:
      return "printer-setup-failed";
    case ErrorKind::NoFinishedJob:
      return "no-finished-job";
    case ErrorKind::ModuleCrashed:
      return "module-crashed";
    case ErrorKind::Internal:
      return "internal";
    case ErrorKind::StepFailed:
      return "step-failed";
  }
  return "unknown";
}

std::string_view OutcomeName(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::Converted:
      return "converted";
    case Outcome::ModuleFailed:
      return "module-failed";
    case Outcome::Cancelled:
      return "cancelled";
    case Outcome::HostFailed:
      return "host-failed";
    case Outcome::StepFailed:
      return "step-failed";
  }
  return "unknown";
}

std::string_view Version() noexcept {
  return QUILLET_HOST_VERSION;
}

}  // namespace quillet_host
