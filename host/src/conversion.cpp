// Conversion::Run: one module run from the region's creation to its removal.
#include <signal.h>
#include <sys/wait.h>

#include <exception>
#include <string>
#include <utility>

#include "host_region.h"
#include "module_locator.h"
#include "module_process.h"
#include "output_drain.h"
#include "protocol/job_status.h"
#include "quillet/host.h"
#include "request_record.h"
#include "result_message.h"
#include "status_follower.h"

namespace quillet::host {

namespace {

using Clock = std::chrono::steady_clock;

bool operator==(const Progress& a, const Progress& b) {
  return a.status == b.status && a.jobId == b.jobId && a.pagesPrinted == b.pagesPrinted;
}

// A result that ends the run before the module ran.
ConversionResult HostFailure(ConversionResult result, std::string message) {
  result.outcome = Outcome::HostFailed;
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

// The run itself; may throw (allocation, threads), which Run turns into a result.
ConversionResult RunModule(const ConversionRequest& request, const RunOptions& options,
                           const std::atomic<bool>& cancelRequested) {
  ConversionResult result;
  if (cancelRequested) {
    result.outcome = Outcome::Cancelled;
    result.message = "cancelled before the module was started";
    return result;
  }
  quillet_impl::ModuleSettings record;
  std::string error;
  if (!detail::BuildRecord(request, record, error))
    return HostFailure(std::move(result), "invalid request: " + error);
  const auto module = detail::LocateModule(options.modulePath, error);
  if (!module)
    return HostFailure(std::move(result), error);
  result.modulePath = *module;

  // Declared first, so that it is removed last: after the module has been reaped.
  detail::HostRegion region;
  if (!region.Create(record, error))
    return HostFailure(std::move(result), error);
  result.regionName = region.regionName();
  result.lockName = region.lockName();

  detail::ModuleProcess process;
  if (!process.Start(*module, {"--config-id=" + region.regionName()}, error))
    return HostFailure(std::move(result), error);
  detail::OutputDrain drain(process.TakeStdout(), process.TakeStderr());
  const auto interval =
      options.pollInterval.count() > 0 ? options.pollInterval : std::chrono::milliseconds(20);
  detail::StatusFollower follower(region, interval);
  // A fresh record reads StatusNone, job 0, no pages: only what differs from that is news.
  Progress told;
  bool termSent = false;
  Clock::time_point killAt{};
  bool namesRemoved = false;
  for (;;) {
    const bool ended = process.WaitFor(interval);
    Progress reading;
    if (follower.Latest(reading))
      Report(options, reading, told);
    if (ended)
      break;
    // Not reaped yet, so the pid is still the module's.
    if (!namesRemoved)
      namesRemoved = region.RemoveNamesOnceOpened(process.pid(), told);
    if (cancelRequested && !termSent) {
      process.Signal(SIGTERM);
      termSent = true;
      killAt = Clock::now() + options.terminateGrace;
    } else if (termSent && !result.killedAfterGrace && Clock::now() >= killAt) {
      process.Signal(SIGKILL);
      result.killedAfterGrace = true;
    }
  }
  // The follower ends while the run is concluded; its destructor waits for it.
  follower.RequestStop();
  // The last word of the module, which may have come after the follower's last reading.
  if (region.ReadProgress(result.last))
    Report(options, result.last, told);
  else
    result.last = told;

  detail::DrainedOutput lines = drain.Finish(options.outputLinger);
  result.output = std::move(lines.out);
  result.errors = std::move(lines.err);
  result.droppedLines = lines.droppedLines;
  TakeWaitStatus(result, process.waitStatus());

  detail::RunEnd end;
  end.inMemory = request.outputInMemory;
  end.cancelSent = termSent;
  end.statusLost = process.statusLost();
  end.graceMs = options.terminateGrace.count();
  detail::Conclude(result, end);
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
  return quillet_impl::StatusName(static_cast<std::int32_t>(status));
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
  }
  return "unknown";
}

std::string_view Version() noexcept {
  return QUILLET_HOST_VERSION;
}

}  // namespace quillet::host
