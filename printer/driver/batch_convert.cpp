// BatchConvert (DISPID 40): the file goes to the printer's queue through CUPS, and the call
// returns once the job's stream has been turned into a PDF, or CUPS has ended the job without
// one, with the job's events fired meanwhile.
#include <cups/cups.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "abi_values.h"
#include "common/text_conversion.h"
#include "pdf_driver.h"

namespace quillet_printer {
namespace {

// The media CUPS typesets text and images for: the printable area of the sheet, so that with no
// scaling they are placed whole (within what the PPD allows: 36 to 14400 points a side).
std::string TypesetMedia(const LayoutSettings& settings) {
  double width = 0, height = 0;
  PrintableSize(settings, width, height);
  const auto points = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::clamp(value, 36.0, 14400.0));
    return std::string(text);
  };
  return "Custom." + points(width) + "x" + points(height);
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

// The file name at the end of a path: the job's title.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The job's job-uuid, asked of the scheduler: the claim of its id names it, so that a job that
// reuses the id (CUPS restarted with its history lost) is never taken for this one. Empty when
// CUPS does not answer.
std::string JobUuid(std::int32_t jobId) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d",
                   jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "job-uuid");
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::string uuid;
  if (response != nullptr) {
    if (ipp_attribute_t* found = ippFindAttribute(response, "job-uuid", IPP_TAG_URI))
      uuid = ippGetString(found, 0, nullptr);
    ippDelete(response);
  }
  return uuid;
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
  const std::string path = quillet_impl::WideToUtf8(widePath);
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
    error = "cannot print '" + path + "': " + std::strerror(errno);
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

  // The session's own claim of outside jobs goes: this module follows its own job alone.
  if (!session_->claimsAllJobs)
    session_->listener->ClaimAllJobs(false);
  const std::string queue = session_->queue;
  std::string cupsError;
  std::unique_ptr<CupsQueue> cups = CupsQueue::Open(queue, cupsError);
  if (cups == nullptr) {
    error = "cannot print '" + path + "': " + cupsError;
    return QDRV_E_FAIL;
  }
  JobListener& listener = *session_->listener;
  std::int32_t jobId = 0;
  const auto claim = [&](std::int32_t created) {
    jobs_.Watch(created);
    const std::string uuid = JobUuid(created);
    return !uuid.empty() && listener.ClaimJob(created, uuid);
  };
  if (!cups->Print(path, BaseName(path), TypesetMedia(applied_.Layout()), claim, jobId,
                   cupsError)) {
    if (jobId > 0) {
      listener.ReleaseJob(jobId);
      jobs_.Forget(jobId);
    }
    error = "cannot print '" + path + "' to the queue '" + queue + "': " + cupsError;
    return QDRV_E_FAIL;
  }
  const std::int32_t code = AwaitJob(*cups, jobId, path, error);
  if (code >= 0)
    SetI4(result, 0);
  return code;
}

std::int32_t PdfDriver::AwaitJob(CupsQueue& cups, std::int32_t jobId, const std::string& path,
                                 std::string& error) {
  const std::uint64_t session = sessionNumber_;
  const std::string job = "CUPS job " + std::to_string(jobId);
  const Clock::time_point deadline = Clock::now() + WAIT_LIMIT;
  Clock::time_point nextCheck = Clock::now() + STATE_CHECK_PERIOD;
  std::optional<Clock::time_point> endedAt;  // when CUPS first said the job had ended
  CupsJobState state;
  bool stateKnown = false;
  Clock::time_point lastAnswer = Clock::now();
  for (;;) {
    if (const std::optional<JobEnd> end = jobs_.TakeEnd(jobId)) {
      if (end->written)
        return QDRV_S_OK;
      error = "'" + path + "' was not converted (" + job + "): " + end->failure;
      return QDRV_E_FAIL;
    }
    if (session != sessionNumber_) {
      error = "the printer session ended while '" + path + "' was printing (" + job + ")";
      return QDRV_E_FAIL;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      const std::string reason =
          "no PDF came within " +
          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(WAIT_LIMIT).count()) +
          " minutes" + (stateKnown ? "; the job is " + DescribeJobState(state) : std::string());
      GiveUpJob(cups, jobId, reason);
      error = "'" + path + "' was not converted (" + job + "): " + reason;
      return QDRV_E_FAIL;
    }
    if (now >= nextCheck) {
      nextCheck = now + STATE_CHECK_PERIOD;
      std::string queryError;
      const bool answered = cups.QueryJob(jobId, state, queryError);
      if (!answered && !jobs_.Streaming(jobId) && now >= lastAnswer + SILENCE_LIMIT) {
        const std::string reason = "CUPS stopped answering: " + queryError;
        GiveUpJob(cups, jobId, reason);
        error = "'" + path + "' was not converted (" + job + "): " + reason;
        return QDRV_E_FAIL;
      }
      if (answered) {
        lastAnswer = now;
        stateKnown = true;
        if (HasEnded(state) && !endedAt)
          endedAt = now;
        if (IsStuck(state) && !jobs_.Streaming(jobId)) {
          const std::string reason = "the job cannot go on: it is " + DescribeJobState(state);
          GiveUpJob(cups, jobId, reason);
          error = "'" + path + "' was not converted (" + job + "): " + reason;
          return QDRV_E_FAIL;
        }
      }
    }
    if (endedAt && jobs_.Streaming(jobId)) {
      // CUPS is done with the job; what its backend sent is still being read.
      if (now >= *endedAt + STREAM_END_GRACE) {
        jobs_.Abandon(jobId, "CUPS ended the job, " + DescribeJobState(state) +
                                 ", before its stream was complete");
        continue;
      }
    } else if (endedAt) {
      // CUPS is done with the job and no stream has begun: one may still be waiting unread.
      // Nothing pumped means nothing changed: still no stream and no end.
      if (!WaitAndPump(DRAIN_WAIT_MS)) {
        session_->listener->ReleaseJob(jobId);
        jobs_.Forget(jobId);
        error = "'" + path + "' was not converted (" + job + "): CUPS ended the job, " +
                DescribeJobState(state) + ", without printing it to the driver";
        return QDRV_E_FAIL;
      }
      continue;
    }
    WaitAndPump(MillisecondsUntil(std::min(nextCheck, deadline)));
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
