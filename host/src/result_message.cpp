/*
 * Decides how a finished run is reported: outcome, error kind and one readable message. Conclude
 * tests the causes in a fixed order, cancellation, lost status, signal, then exit code, and leaves
 * the last to ConcludeExit, which also weighs the last progress the module reported. The small
 * helpers return either an empty string or a piece with its own leading punctuation, so messages
 * are built by plain concatenation.
 */
#include "result_message.h"

#include <string.h>

#include <string_view>

namespace quillet_host::detail {

namespace {

// "3 pages" / "1 page".
std::string Pages(std::int32_t count) {
  return std::to_string(count) + (count == 1 ? " page" : " pages");
}

// ": <text>" when the module said why, else nothing.
std::string Because(const std::string& text) {
  return text.empty() ? "" : ": " + text;
}

// The name of a signal as the shell writes it ("SIGSEGV"), or its number.
std::string SignalName(int sig) {
  // The abbreviation comes without its prefix ("SEGV") and is null for a number without a name,
  // such as a real-time signal, which then reads like "signal 40".
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// What the module reached before it ended, for messages about a failed run.
std::string Reached(const Progress& last) {
  if (last.status == Status::None)
    return "";
  std::string text = " (last status " + std::string(StatusName(last.status));
  // Job and pages are left out only when both are 0: job 7 with no page yet still reads ", job 7,
  // 0 pages printed".
  if (last.jobId != 0 || last.pagesPrinted != 0)
    text += ", job " + std::to_string(last.jobId) + ", " + Pages(last.pagesPrinted) + " printed";
  return text + ")";
}

// The message for a module that exited with a code, the run not cancelled.
void ConcludeExit(ConversionResult& result, const RunEnd& end, const std::string& why) {
  const Progress& last = result.last;
  // Needs moduleCode to be set; Conclude gets here only after ruling out a signal and a lost
  // status.
  const int code = *result.moduleCode;
  if (code == 0) {
    // Exit code 0 alone does not prove success: these statuses contradict it and lead to
    // NoFinishedJob below.
    const bool failedStatus = last.status == Status::Error || last.status == Status::Cancelled ||
                              last.status == Status::InactivityTimeout;
    if (last.status == Status::Done) {
      result.outcome = Outcome::Converted;
      result.error = ErrorKind::None;
      result.message = "converted: " + Pages(last.pagesPrinted) + " printed (job " +
                       std::to_string(last.jobId) + ")";
      return;
    }
    // An in-memory run need not have reached Done: with exit code 0, any status other than the
    // three failures counts as converted.
    if (end.inMemory && !failedStatus) {
      result.outcome = Outcome::Converted;
      result.error = ErrorKind::None;
      result.message = "converted in memory: " + Pages(last.pagesPrinted) + " printed (job " +
                       std::to_string(last.jobId) + "); no output file is written";
      return;
    }
    result.outcome = Outcome::ModuleFailed;
    result.error = ErrorKind::NoFinishedJob;
    result.message = "the module ended with exit code 0 but reported no finished job" +
                     Reached(last) + Because(why);
    return;
  }
  result.outcome = Outcome::ModuleFailed;
  switch (code) {
    case -1:
      // Several failures share exit code -1, so the last reported status tells them apart.
      switch (last.status) {
        case Status::Cancelled:
          result.error = ErrorKind::JobCancelled;
          result.message = "the print job " + std::to_string(last.jobId) + " was cancelled after " +
                           Pages(last.pagesPrinted) + Because(why);
          return;
        case Status::Error:
          result.error = ErrorKind::ModuleError;
          result.message = "the module reported an error" +
                           (why.empty() ? std::string(" about a print job it did not know") : "") +
                           Because(why);
          return;
        case Status::InactivityTimeout:
          result.error = ErrorKind::InactivityTimeout;
          result.message =
              "the run timed out: nothing happened for 120 seconds, or the print spooler no "
              "longer knew the job" +
              Reached(Progress{Status::None, last.jobId, last.pagesPrinted}) + Because(why);
          return;
        default:
          result.error = ErrorKind::ModuleError;
          result.message = "the run failed (exit code -1)" + Reached(last) + Because(why);
          return;
      }
    case -2:
      result.error = ErrorKind::SettingsFailed;
      result.message = "the module could not load its settings (exit code -2)" + Because(why);
      return;
    case -3:
      result.error = ErrorKind::PrinterSetupFailed;
      result.message = "the printer and driver set-up failed (exit code -3)" + Because(why);
      return;
    default:
      // The message shows exitStatus rather than `code`, so that must be set as well for codes not
      // listed above.
      result.error = ErrorKind::ModuleCrashed;
      result.message = "the module ended with an unexpected exit status " +
                       std::to_string(*result.exitStatus) + Reached(last) + Because(why);
      return;
  }
}

}  // namespace

// Returns the first error line, its "Quillet " prefix being optional: "Quillet Error: no printer
// \r" gives "no printer". An empty result means that no reason was found, and Because then adds
// nothing to the message.
std::string ModuleErrorText(const std::vector<std::string>& lines) {
  constexpr std::string_view kPrefix = "Quillet ";
  constexpr std::string_view kError = "Error: ";
  for (std::string_view line : lines) {
    if (line.starts_with(kPrefix))
      line.remove_prefix(kPrefix.size());
    if (line.starts_with(kError)) {
      line.remove_prefix(kError.size());
      // Lines are split at '\n' alone, so a "\r\n" line end leaves its '\r' here.
      while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
      return std::string(line);
    }
  }
  return "";
}

void Conclude(ConversionResult& result, const RunEnd& end) {
  const std::string why = ModuleErrorText(result.output);
  // Comes first because a cancelled module often ends by a signal or an error code, which the
  // checks below would report as a crash or failure. A module that still exits with 0 after the
  // cancel counts as cancelled too.
  if (end.cancelSent) {
    result.outcome = Outcome::Cancelled;
    result.error = ErrorKind::Cancelled;
    std::string how;
    // Asked before the signal: a killed module has ended on a signal as well, and that text would
    // not tell that the grace period ran out.
    if (result.killedAfterGrace) {
      how = "the module did not end within " + std::to_string(end.graceMs) +
            " ms of SIGTERM and was killed";
    } else if (result.signal) {
      how = "the module ended on " + SignalName(*result.signal);
    } else if (result.moduleCode) {
      how = "the module ended with exit code " + std::to_string(*result.moduleCode);
    } else {
      how = "the module ended";
    }
    result.message = "cancelled: " + how + Reached(result.last);
    return;
  }
  // Must precede the exit code check: without a wait status there is no code for ConcludeExit to
  // read.
  if (end.statusLost) {
    result.outcome = Outcome::ModuleFailed;
    result.error = ErrorKind::ModuleCrashed;
    result.message =
        "the module ended, but its exit status was taken by another part of this program" +
        Reached(result.last);
    return;
  }
  if (result.signal) {
    result.outcome = Outcome::ModuleFailed;
    result.error = ErrorKind::ModuleCrashed;
    result.message = "the module was killed by " + SignalName(*result.signal) +
                     Reached(result.last) + Because(why);
    return;
  }
  ConcludeExit(result, end, why);
}

}  // namespace quillet_host::detail
