#include "cups_job.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errno_reason.h"
#include "common/posix/unique_fd.h"
#include "layout/whole_page_options.h"

namespace quillet_printer {
namespace {

using quillet_common::posix::UniqueFd;

// How long one exchange with the scheduler may take before it counts as failed.
constexpr int CONNECT_TIMEOUT_MS = 30000;
constexpr double REQUEST_TIMEOUT_SECONDS = 30.0;
constexpr std::size_t SEND_CHUNK_BYTES = 64 * 1024;
// PWG sizes are in hundredths of a millimetre; a standard size is taken when both sides are
// within a tenth of a millimetre of it (the driver's own unit), never a near miss.
constexpr double HUNDREDTHS_MM_PER_POINT = 2540.0 / 72.0;
constexpr int STANDARD_SIZE_TOLERANCE = 10;
// The custom sizes the PPD accepts, in points.
constexpr double MIN_CUSTOM_SIDE = 36.0;
constexpr double MAX_CUSTOM_SIDE = 14400.0;

// libcups's words for its last failure.
std::string LastCupsError() {
  const char* text = cupsLastErrorString();
  return text != nullptr && *text != '\0' ? text : ippErrorString(cupsLastError());
}

// The IPP name of a job state.
std::string StateName(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "processing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "cancelled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    case IPP_JSTATE_COMPLETED:
      return "completed";
    default:
      return "in state " + std::to_string(state);
  }
}

// The first value of a text attribute of `ipp`; "" when it has none.
std::string TextAttribute(ipp_t* ipp, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_TEXT);
  const char* text = attribute != nullptr ? ippGetString(attribute, 0, nullptr) : nullptr;
  return text != nullptr ? text : "";
}

struct DestDeleter {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct InfoDeleter {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
struct HttpDeleter {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

}  // namespace

struct CupsQueue::Handles {
  std::unique_ptr<http_t, HttpDeleter> http;
  std::unique_ptr<cups_dest_t, DestDeleter> dest;
  std::unique_ptr<cups_dinfo_t, InfoDeleter> info;
};

bool HasEnded(const CupsJobState& state) {
  return !state.known || state.state >= IPP_JSTATE_CANCELED;
}

bool IsStuck(const CupsJobState& state) {
  return state.known && (state.state == IPP_JSTATE_HELD || state.state == IPP_JSTATE_STOPPED ||
                         (state.state == IPP_JSTATE_PENDING &&
                          state.reasons.find("printer-stopped") != std::string::npos));
}

std::string DescribeJobState(const CupsJobState& state) {
  if (!state.known)
    return "gone from CUPS";
  std::string text = StateName(state.state);
  std::string details;
  const auto add = [&](const char* label, const std::string& value) {
    if (value.empty())
      return;
    if (!details.empty())
      details += "; ";
    details += label + value;
  };
  add("reasons: ", state.reasons);
  add("message: ", state.message);
  add("printer said: ", state.printerMessage);
  return details.empty() ? text : text + " (" + details + ")";
}

CupsQueue::CupsQueue(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

CupsQueue::~CupsQueue() = default;

std::unique_ptr<CupsQueue> CupsQueue::Open(const std::string& queue, std::string& error) {
  auto handles = std::make_unique<Handles>();
  handles->http.reset(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                   CONNECT_TIMEOUT_MS, nullptr));
  if (!handles->http) {
    error = std::string("cannot connect to the CUPS scheduler at ") + cupsServer() + ": " +
            LastCupsError();
    return nullptr;
  }
  httpSetTimeout(handles->http.get(), REQUEST_TIMEOUT_SECONDS, nullptr, nullptr);
  handles->dest.reset(cupsGetNamedDest(handles->http.get(), queue.c_str(), nullptr));
  if (!handles->dest) {
    error = "CUPS has no printer queue '" + queue + "': " + LastCupsError();
    return nullptr;
  }
  handles->info.reset(cupsCopyDestInfo(handles->http.get(), handles->dest.get()));
  if (!handles->info) {
    error = "cannot read the printer queue '" + queue + "': " + LastCupsError();
    return nullptr;
  }
  return std::unique_ptr<CupsQueue>(new CupsQueue(std::move(handles)));
}

bool CupsQueue::Print(const std::string& path, const std::string& title, const std::string& media,
                      const std::function<bool(std::int32_t)>& claim, std::int32_t& jobId,
                      std::string& error) {
  jobId = 0;
  const UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) {
    error = quillet_common::SystemError("cannot open '" + path + "'");
    return false;
  }
  http_t* http = handles_->http.get();
  cups_dest_t* dest = handles_->dest.get();
  cups_dinfo_t* info = handles_->info.get();
  int created = 0;
  cups_option_t* options = nullptr;
  int optionCount = 0;
  if (!media.empty())
    optionCount = cupsAddOption("media", media.c_str(), optionCount, &options);
  for (const CupsOption& option : kWholePageOptions) {
    optionCount = cupsAddOption(std::string(option.name).c_str(), std::string(option.value).c_str(),
                                optionCount, &options);
  }
  const ipp_status_t createStatus =
      cupsCreateDestJob(http, dest, info, &created, title.c_str(), optionCount, options);
  cupsFreeOptions(optionCount, options);
  if (createStatus > IPP_STATUS_OK_EVENTS_COMPLETE || created <= 0) {
    error = "CUPS refused to create a job: " + LastCupsError();
    return false;
  }
  jobId = created;
  if (!claim(jobId)) {
    CancelJob(jobId);
    error = "cannot claim job " + std::to_string(jobId) + " for this process";
    return false;
  }
  if (cupsStartDestDocument(http, dest, info, jobId, title.c_str(), CUPS_FORMAT_AUTO, 0, nullptr,
                            1) != HTTP_STATUS_CONTINUE) {
    error = "CUPS refused the document: " + LastCupsError();
    CancelJob(jobId);
    return false;
  }
  std::array<char, SEND_CHUNK_BYTES> buffer{};
  std::string readError;
  bool sent = true;
  for (;;) {
    const ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      readError = quillet_common::SystemError("cannot read '" + path + "'");
      break;
    }
    if (n == 0)
      break;
    if (cupsWriteRequestData(http, buffer.data(), static_cast<std::size_t>(n)) !=
        HTTP_STATUS_CONTINUE) {
      sent = false;
      break;
    }
  }
  // The request is finished in every case, so that the connection can carry the next one.
  const ipp_status_t finished = cupsFinishDestDocument(http, dest, info);
  if (!readError.empty() || !sent || finished > IPP_STATUS_OK_EVENTS_COMPLETE) {
    error = !readError.empty() ? readError : "CUPS did not take the document: " + LastCupsError();
    CancelJob(jobId);
    return false;
  }
  return true;
}

std::string CupsQueue::MediaFor(double width, double height) const {
  const int wide = static_cast<int>(std::lround(width * HUNDREDTHS_MM_PER_POINT));
  const int high = static_cast<int>(std::lround(height * HUNDREDTHS_MM_PER_POINT));
  // libcups names every size; only a standard one (not "custom_...") that the queue lists
  // has a page size of its own in the PPD.
  const pwg_media_t* standard = pwgMediaForSize(wide, high);
  if (standard != nullptr && standard->pwg != nullptr &&
      std::strncmp(standard->pwg, "custom_", 7) != 0 &&
      std::abs(standard->width - wide) <= STANDARD_SIZE_TOLERANCE &&
      std::abs(standard->length - high) <= STANDARD_SIZE_TOLERANCE &&
      cupsCheckDestSupported(handles_->http.get(), handles_->dest.get(), handles_->info.get(),
                             CUPS_MEDIA, standard->pwg) != 0) {
    return standard->pwg;
  }
  const auto points = [](double value) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f",
                  std::clamp(value, MIN_CUSTOM_SIDE, MAX_CUSTOM_SIDE));
    return std::string(text.data());
  };
  return "Custom." + points(width) + "x" + points(height);
}

bool CupsQueue::QueryJob(std::int32_t jobId, CupsJobState& state, std::string& error) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d",
                   static_cast<int>(jobId));
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const ATTRIBUTES[] = {"job-state", "job-state-reasons", "job-state-message",
                                           "job-printer-state-message"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                ATTRIBUTES);
  const std::unique_ptr<ipp_t, IppDeleter> response(
      cupsDoRequest(handles_->http.get(), request, "/"));
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    state = CupsJobState{};
    return true;
  }
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    error = "CUPS did not say how job " + std::to_string(jobId) + " is: " + LastCupsError();
    return false;
  }
  state = CupsJobState{};
  state.known = true;
  if (ipp_attribute_t* attribute = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM))
    state.state = ippGetInteger(attribute, 0);
  if (ipp_attribute_t* attribute =
          ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < ippGetCount(attribute); ++i) {
      const char* reason = ippGetString(attribute, i, nullptr);
      if (reason == nullptr || std::strcmp(reason, "none") == 0)
        continue;
      if (!state.reasons.empty())
        state.reasons += ", ";
      state.reasons += reason;
    }
  }
  state.message = TextAttribute(response.get(), "job-state-message");
  state.printerMessage = TextAttribute(response.get(), "job-printer-state-message");
  return true;
}

void CupsQueue::CancelJob(std::int32_t jobId) {
  cupsCancelDestJob(handles_->http.get(), handles_->dest.get(), jobId);
}

}  // namespace quillet_printer
