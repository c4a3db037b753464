// BatchConvert (DISPID 40): the file goes to the printer's queue through CUPS, and the call
// returns once the job's stream has been turned into a PDF, or CUPS has ended the job without
// one, with the job's events fired meanwhile.
#include <cups/cups.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/errno_reason.h"
#include "common/posix/child_process.h"
#include "common/posix/file_io.h"
#include "common/text_conversion.h"
#include "driver_ids.h"
#include "office_conversion.h"
#include "pdf_driver.h"
#include "pool_member.h"

namespace quillet_printer {
namespace {

// The media CUPS typesets text and images for: the printable area of the sheet, so that with no
// scaling they are placed whole.
std::string TypesetMedia(const CupsQueue& cups, const LayoutSettings& settings) {
  double width = 0, height = 0;
  PrintableSize(settings, width, height);
  return cups.MediaFor(width, height);
}

using Clock = std::chrono::steady_clock;

// How often CUPS is asked for the job's state.
constexpr auto STATE_CHECK_PERIOD = std::chrono::milliseconds(250);
// The longest a conversion is waited for.
constexpr auto WAIT_LIMIT = std::chrono::minutes(10);
// How long a stream that has begun is given to end once CUPS says its job has ended.
constexpr auto STREAM_END_GRACE = std::chrono::seconds(5);
// How long the listener is watched for a stream still on its way once CUPS says the job ended.
constexpr int DRAIN_WAIT_MS = 100;
// How long CUPS may leave the job's state unanswered while no stream is coming in.
constexpr auto SILENCE_LIMIT = std::chrono::seconds(30);
// How long a job that cannot go on (held, or in a stopped queue) is waited for, someone may free
// it meanwhile: the module's own inactivity limit, which a run waiting for such a job meets.
constexpr auto INACTIVITY_LIMIT = std::chrono::seconds(120);

// The file name at the end of a path: the job's title.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new job-uuid for the job. The claim of the job's id names it, so that a job that reuses the
// id (CUPS restarted with its history lost) is never taken for this one; the scheduler keeps the
// job-uuid a client gives in Create-Job, so the claim can be written as soon as the id is known,
// without asking CUPS for the job's attributes first.
std::string NewJobUuid() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[UUID_STR_LEN];
  uuid_unparse_lower(bytes, text);
  return std::string("urn:uuid:") + text;
}

// Milliseconds from now until `then`, at least 0.
int MillisecondsUntil(Clock::time_point then) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::int32_t PdfDriver::BatchConvert(const qdrv_value& pathValue, qdrv_value* result,
                                     std::string& error) {
  std::u16string widePath;
  bool hasZero = false;
  if (!TextArgument(pathValue, widePath, hasZero))
    return QDRV_DISP_E_TYPEMISMATCH;
  const std::string path = quillet_common::WideToUtf8(widePath);
  if (path.empty() || hasZero) {
    error = "the input file's path is empty or holds a 0 character";
    return QDRV_E_INVALIDARG;
  }
  if (!session_) {
    error = "cannot print '" + path + "': no printer session was begun (method 27)";
    return DRIVER_E_UNEXPECTED;
  }
  if (converting_) {
    error = "cannot print '" + path + "': another conversion is running";
    return QDRV_E_FAIL;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = quillet_common::SystemError("cannot print '" + path + "'");
    return QDRV_E_FAIL;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "cannot print '" + path + "': it is not a file";
    return QDRV_E_FAIL;
  }

  struct Converting {
    bool& flag;
    ~Converting() { flag = false; }
  } converting{converting_ = true};

  DocumentToPrint document;  // office documents and HTML: a PDF made of them for the sheet
  std::string warning;
  if (!document.Prepare(path, applied_.Layout(), error, warning))
    return QDRV_E_FAIL;
  if (!warning.empty()) {
    // The module's console, one whole line in one write, in the form of the module's own lines.
    const std::string line = "Quillet Warning: " + warning + "\n";
    [[maybe_unused]] const bool written = quillet_common::posix::WriteAll(STDOUT_FILENO, line);
  }
  // The session's own claim of outside jobs goes: this module follows its own job alone.
  if (!session_->claimsAllJobs)
    session_->listener->ClaimAllJobs(false);
  JobListener& listener = *session_->listener;
  std::int32_t jobId = 0;
  const std::string uuid = NewJobUuid();
  const auto claim = [&](std::int32_t created) {
    jobs_.Watch(created);
    return listener.ClaimJob(created, uuid);
  };
  const LayoutSettings& layout = applied_.Layout();
  const bool hostMargins = layout.marginHorizontal > 0 || layout.marginVertical > 0;
  std::string cupsError;
  std::unique_ptr<CupsQueue> cups;
  const auto printTo = [&](const std::string& queue) {
    cups = CupsQueue::Open(queue, cupsError);
    return cups != nullptr &&
           cups->Print(document.path(), document.format(), BaseName(path), uuid,
                       TypesetMedia(*cups, layout), hostMargins, claim, jobId, cupsError);
  };
  // A queue of its own for as long as the job runs; the listener stays the printer's.
  PoolMember member = TakePoolMember(session_->queue);
  bool printed = printTo(member.queue);
  if (!printed && jobId == 0 && member.queue != session_->queue) {
    // No job was made on the member (one removed by hand, not by the installer): the printer's
    // own queue takes it.
    member = PoolMember{session_->queue, {}};
    printed = printTo(member.queue);
  }
  if (!printed) {
    if (jobId > 0) {
      listener.ReleaseJob(jobId);
      jobs_.Forget(jobId);
    }
    error = cups == nullptr
                ? "cannot print '" + path + "': " + cupsError
                : "cannot print '" + path + "' to the queue '" + member.queue + "': " + cupsError;
    return QDRV_E_FAIL;
  }
  const std::int32_t code = AwaitJob(*cups, member.queue, jobId, path, error);
  if (code >= 0)
    SetI4(result, 0);
  return code;
}

// AwaitJob follows one job in two states:
//   Printing  CUPS has not said the job ended: the listener is pumped and CUPS asked every
//             STATE_CHECK_PERIOD.
//   Ended     CUPS says the job ended: a stream that has begun gets STREAM_END_GRACE to end; with
//             none begun, the listener gets one last look for a stream still on its way.
// Its exits (EXIT POINTs), all but the first through NotConverted, which says "'<file>' was not
// converted (CUPS job N): <because>", drops the job's claim and watch, and cancels the job in
// CUPS when it may still run:
//   converted          the job's PDF is written (or kept in memory): S_OK
//   not converted      the stream broke, or the PDF could not be laid out or written
//   stopped            a stop signal is pending for the module: the run loop, blocked in here,
//                      takes it once the job is given up (cancelled)
//   session ended      the printer session ended meanwhile (from an event handler)
//   time limit         no PDF within WAIT_LIMIT (cancelled)
//   CUPS silent        CUPS left the job's state unanswered for SILENCE_LIMIT, no stream coming
//                      (cancelled)
//   stuck              the job is held, or its queue stopped, and nobody freed it within
//                      INACTIVITY_LIMIT (cancelled; QDRV_E_TIMEOUT)
//   gone               CUPS no longer knows the job: its queue was deleted (QDRV_E_TIMEOUT)
//   never printed      CUPS ended the job without printing it to the driver
std::int32_t PdfDriver::AwaitJob(CupsQueue& cups, const std::string& queue, std::int32_t jobId,
                                 const std::string& path, std::string& error) {
  enum class Stage { Printing, Ended };
  const std::uint64_t session = sessionNumber_;
  const Clock::time_point deadline = Clock::now() + WAIT_LIMIT;
  Clock::time_point nextCheck = Clock::now() + STATE_CHECK_PERIOD;
  Clock::time_point lastAnswer = Clock::now();
  Clock::time_point lastProgress = Clock::now();
  Clock::time_point endedAt;
  Stage stage = Stage::Printing;
  CupsJobState state;
  bool stateKnown = false;
  const auto NotConverted = [&](const std::string& because, bool cancel,
                                std::int32_t code = QDRV_E_FAIL) {
    if (cancel) {
      GiveUpJob(cups, jobId, because);
    } else {
      if (session_)
        session_->listener->ReleaseJob(jobId);
      jobs_.Forget(jobId);
    }
    error = "'" + path + "' was not converted (CUPS job " + std::to_string(jobId) + "): " + because;
    return code;
  };
  const std::string inactive =
      "nothing happened for " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(INACTIVITY_LIMIT).count()) +
      " seconds: ";
  for (;;) {
    if (const std::optional<JobEnd> end = jobs_.TakeEnd(jobId)) {
      if (end->written)
        return QDRV_S_OK;                        // EXIT POINT: converted
      return NotConverted(end->failure, false);  // EXIT POINT: not converted
    }
    // The module keeps its stop signals blocked for its run loop: they wait, pending, while this
    // call holds the thread.
    if (quillet_common::posix::StopSignalPending())  // EXIT POINT: stopped
      return NotConverted("the module is being stopped", true);
    if (session != sessionNumber_)
      return NotConverted("the printer session ended while it was printing", false);  // EXIT POINT
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return NotConverted(  // EXIT POINT: time limit
          "no PDF came within " +
              std::to_string(std::chrono::duration_cast<std::chrono::minutes>(WAIT_LIMIT).count()) +
              " minutes" + (stateKnown ? "; the job is " + DescribeJobState(state) : std::string()),
          true);
    }
    if (now >= nextCheck) {
      nextCheck = now + STATE_CHECK_PERIOD;
      std::string queryError;
      if (cups.QueryJob(jobId, state, queryError)) {
        lastAnswer = now;
        stateKnown = true;
        if (!IsStuck(state) || jobs_.Streaming(jobId)) {
          lastProgress = now;
        } else if (now > lastProgress + INACTIVITY_LIMIT) {
          const bool stopped =
              state.queueStopped || state.reasons.find("printer-stopped") != std::string::npos;
          return NotConverted(  // EXIT POINT: stuck
              inactive + (stopped ? "the queue '" + queue + "' is stopped; " : std::string()) +
                  "the job is " + DescribeJobState(state),
              true, QDRV_E_TIMEOUT);
        }

        if (stage == Stage::Printing && HasEnded(state)) {
          stage = Stage::Ended;
          endedAt = now;
        }
      } else if (!jobs_.Streaming(jobId) && now >= lastAnswer + SILENCE_LIMIT) {
        return NotConverted("CUPS stopped answering: " + queryError, true);  // EXIT POINT
      }
    }
    switch (stage) {
      case Stage::Printing:
        WaitAndPump(MillisecondsUntil(std::min(nextCheck, deadline)));
        break;
      case Stage::Ended:
        if (jobs_.Streaming(jobId)) {
          // What its backend sent is still being read; a stream that never ends is broken.
          if (now >= endedAt + STREAM_END_GRACE) {
            jobs_.Abandon(jobId, "CUPS ended the job, " + DescribeJobState(state) +
                                     ", before its stream was complete");
          } else {
            WaitAndPump(MillisecondsUntil(std::min(nextCheck, endedAt + STREAM_END_GRACE)));
          }
        } else if (!WaitAndPump(DRAIN_WAIT_MS)) {
          // Nothing pumped means nothing changed: still no stream and no end. A job CUPS no
          // longer knows went with its queue, which the spooler poll counts as inactivity.
          if (!state.known) {
            return NotConverted(  // EXIT POINT: gone
                "the job is gone from CUPS: the queue '" + queue + "' is gone", false,
                QDRV_E_TIMEOUT);
          }
          return NotConverted("CUPS ended the job, " + DescribeJobState(state) +  // EXIT POINT
                                  ", without printing it to the driver",
                              false);
        }
        break;
    }
  }
}

void PdfDriver::GiveUpJob(CupsQueue& cups, std::int32_t jobId, const std::string& reason) {
  cups.CancelJob(jobId);
  if (session_)
    session_->listener->ReleaseJob(jobId);
  if (jobs_.Streaming(jobId))
    jobs_.Abandon(jobId, reason);
  jobs_.Forget(jobId);
}

bool PdfDriver::WaitAndPump(int timeoutMs) {
  if (!session_)
    return false;
  pollfd watched{session_->listener->fd(), POLLIN, 0};
  const int ready = ::poll(&watched, 1, timeoutMs);
  if (ready <= 0)
    return false;
  PumpListener();
  return true;
}

}  // namespace quillet_printer
