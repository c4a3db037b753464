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
#include <iterator>
#include <string_view>

#include "common/errno_reason.h"
#include "common/posix/unique_fd.h"
#include "layout/whole_page_options.h"
#include "ppd_page_sizes.h"

namespace quillet_printer {
namespace {

using quillet_common::posix::UniqueFd;

// How long one exchange with the scheduler may take before it counts as failed.
constexpr int CONNECT_TIMEOUT_MS = 30000;
// Set on the connection without a callback, so a request that exceeds it fails instead of being
// waited for again.
constexpr double REQUEST_TIMEOUT_SECONDS = 30.0;
constexpr std::size_t SEND_CHUNK_BYTES = 64 * 1024;
// PWG sizes are in hundredths of a millimetre; a standard size is taken when both sides are
// within a tenth of a millimetre of it (the driver's own unit), never a near miss.
constexpr double HUNDREDTHS_MM_PER_POINT = 2540.0 / 72.0;
constexpr int STANDARD_SIZE_TOLERANCE = 10;
// The custom sizes the PPD accepts, in points.
constexpr double MIN_CUSTOM_SIDE = 36.0;
// Points are 1/72 inch, so custom sides run from half an inch to 200 inches.
constexpr double MAX_CUSTOM_SIDE = 14400.0;

// libcups's words for its last failure.
std::string LastCupsError() {
  const char* text = cupsLastErrorString();
  // Falls back to the standard text for the status code, so that an error message does not end in
  // nothing.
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

struct HttpDeleter {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// Whether the PPD of the queues the installer makes has a page size of the standard size.
bool InPpd(const pwg_media_t& standard) {
  // The PPD's sizes are in points and are converted before the comparison: 612 x 792 becomes 21590
  // x 27940. Width is compared with width and height with height, so a sheet turned on its side
  // matches only if the PPD lists it that way.
  for (const PpdPageSize& size : PPD_PAGE_SIZES) {
    const int wide = static_cast<int>(std::lround(size.width * HUNDREDTHS_MM_PER_POINT));
    const int high = static_cast<int>(std::lround(size.height * HUNDREDTHS_MM_PER_POINT));
    if (std::abs(standard.width - wide) <= STANDARD_SIZE_TOLERANCE &&
        std::abs(standard.length - high) <= STANDARD_SIZE_TOLERANCE) {
      return true;
    }
  }
  return false;
}

// Starts an IPP request about the queue: the printer's URI and the requesting user.
ipp_t* QueueRequest(ipp_op_t operation, const std::string& uri) {
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// Whether the file starts as CUPS types a PDF: "%PDF" after any CRs and LFs at its very start.
bool StartsAsPdf(int fd) {
  std::array<char, 64> head{};
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n <= 0)
    return false;
  const std::string_view text(head.data(), static_cast<std::size_t>(n));
  const std::size_t start = text.find_first_not_of("\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with("%PDF");
}

// Whether the queue at `printerUri` is stopped (disabled), by its printer-state; false when
// CUPS does not say.
bool QueueIsStopped(http_t* http, const char* printerUri) {
  if (printerUri == nullptr)
    return false;
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-state");
  const std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(http, request, "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
    return false;
  ipp_attribute_t* attribute = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
  return attribute != nullptr && ippGetInteger(attribute, 0) == IPP_PSTATE_STOPPED;
}

}  // namespace

struct CupsQueue::Handles {
  std::unique_ptr<http_t, HttpDeleter> http;
  std::string queue;
  std::string uri;       // ipp://localhost/printers/<queue>, the queue's name percent-encoded
  std::string resource;  // /printers/<queue>, as in the URI
};

bool HasEnded(const CupsJobState& state) {
  // Cancelled, aborted and completed are the highest IPP job states, so one comparison covers all
  // three. A job CUPS no longer knows counts as ended too; otherwise a caller polling for the end
  // would go on until its time limit.
  return !state.known || state.state >= IPP_JSTATE_CANCELED;
}

bool IsStuck(const CupsJobState& state) {
  return state.known &&
         (state.state == IPP_JSTATE_HELD || state.state == IPP_JSTATE_STOPPED ||
          (state.state == IPP_JSTATE_PENDING &&
           (state.queueStopped || state.reasons.find("printer-stopped") != std::string::npos)));
}

std::string DescribeJobState(const CupsJobState& state) {
  if (!state.known)
    return "gone from CUPS";
  std::string text = StateName(state.state);
  std::string details;
  // Empty details are left out and the rest joined with "; ", so a held job with a message and no
  // reasons reads "held (message: ...)", and one with no details just "held".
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
  // Nothing is asked yet: the job's requests themselves tell whether the queue is there.
  std::array<char, HTTP_MAX_URI> uri{};
  // The URI is put together with percent-encoding and then taken apart without decoding, so the
  // resource path keeps the same escapes as the URI: a queue named "a b" gives /printers/a%20b in
  // both.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri.data(), static_cast<int>(uri.size()), "ipp", nullptr,
                   "localhost", ippPort(), "/printers/%s", queue.c_str());
  std::array<char, 32> scheme{};
  std::array<char, 256> userpass{}, host{};
  std::array<char, HTTP_MAX_URI> resource{};
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_NONE, uri.data(), scheme.data(), scheme.size(),
                      userpass.data(), userpass.size(), host.data(), host.size(), &port,
                      resource.data(), resource.size()) < HTTP_URI_STATUS_OK) {
    error = "the printer queue '" + queue + "' has no usable URI";
    return nullptr;
  }
  handles->queue = queue;
  handles->uri = uri.data();
  handles->resource = resource.data();
  return std::unique_ptr<CupsQueue>(new CupsQueue(std::move(handles)));
}

bool CupsQueue::Print(const std::string& path, const std::string& format, const std::string& title,
                      const std::string& uuid, const std::string& media, bool mediaIsPrintable,
                      const std::function<bool(std::int32_t)>& claim, std::int32_t& jobId,
                      std::string& error) {
  jobId = 0;
  const UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) {
    error = quillet_common::SystemError("cannot open '" + path + "'");
    return false;
  }
  http_t* http = handles_->http.get();
  const char* resource = handles_->resource.c_str();
  cups_option_t* options = nullptr;
  int optionCount = 0;
  if (!media.empty())
    optionCount = cupsAddOption("media", media.c_str(), optionCount, &options);
  // The printer's text filter keeps a typographic margin of its own unless the job's page
  // options set one; here the driver places the typeset page inside the host's margins.
  if (mediaIsPrintable) {
    for (const char* side : {"page-left", "page-right", "page-top", "page-bottom"})
      optionCount = cupsAddOption(side, "0", optionCount, &options);
  }
  for (const CupsOption& option : kWholePageOptions) {
    optionCount = cupsAddOption(std::string(option.name).c_str(), std::string(option.value).c_str(),
                                optionCount, &options);
  }
  // Create-Job, then Send-Document once the job is claimed: the job cannot reach the backend
  // before its claim is there.
  ipp_t* create = QueueRequest(IPP_OP_CREATE_JOB, handles_->uri);
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  ippAddString(create, IPP_TAG_JOB, IPP_TAG_URI, "job-uuid", nullptr, uuid.c_str());
  cupsEncodeOptions2(create, optionCount, options, IPP_TAG_OPERATION);
  cupsEncodeOptions2(create, optionCount, options, IPP_TAG_JOB);
  cupsFreeOptions(optionCount, options);
  const std::unique_ptr<ipp_t, IppDeleter> createResponse(cupsDoRequest(http, create, resource));
  ipp_attribute_t* idAttribute =
      createResponse ? ippFindAttribute(createResponse.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
  const int created = idAttribute != nullptr ? ippGetInteger(idAttribute, 0) : 0;
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    error = "CUPS has no printer queue '" + handles_->queue + "': " + LastCupsError();
    return false;
  }
  if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE || created <= 0) {
    error = "CUPS refused to create a job: " + LastCupsError();
    return false;
  }
  jobId = created;
  if (!claim(jobId)) {
    CancelJob(jobId);
    error = "cannot claim job " + std::to_string(jobId) + " for this process";
    return false;
  }
  ipp_t* send = QueueRequest(IPP_OP_SEND_DOCUMENT, handles_->uri);
  ippAddInteger(send, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, title.c_str());
  // A PDF is named as one (by the rule CUPS's own typing applies to it), which spares the
  // scheduler's single thread its typing rules; CUPS types everything else the caller leaves
  // untyped itself.
  const std::string documentFormat = !format.empty()            ? format
                                     : StartsAsPdf(input.get()) ? "application/pdf"
                                                                : CUPS_FORMAT_AUTO;
  ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               documentFormat.c_str());
  ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", 1);
  const http_status_t started = cupsSendRequest(http, send, resource, CUPS_LENGTH_VARIABLE);
  ippDelete(send);
  if (started != HTTP_STATUS_CONTINUE) {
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
  ippDelete(cupsGetResponse(http, resource));
  const ipp_status_t finished = cupsLastError();
  if (!readError.empty() || !sent || finished > IPP_STATUS_OK_EVENTS_COMPLETE) {
    error = !readError.empty() ? readError : "CUPS did not take the document: " + LastCupsError();
    CancelJob(jobId);
    return false;
  }
  return true;
}

std::string CupsQueue::MediaFor(double width, double height) {
  const int wide = static_cast<int>(std::lround(width * HUNDREDTHS_MM_PER_POINT));
  const int high = static_cast<int>(std::lround(height * HUNDREDTHS_MM_PER_POINT));
  // libcups names every size; only a standard one (not "custom_...") that the PPD lists has a
  // page size of its own in the queue.
  const pwg_media_t* standard = pwgMediaForSize(wide, high);
  if (standard != nullptr && standard->pwg != nullptr &&
      std::strncmp(standard->pwg, "custom_", 7) != 0 &&
      std::abs(standard->width - wide) <= STANDARD_SIZE_TOLERANCE &&
      std::abs(standard->length - high) <= STANDARD_SIZE_TOLERANCE && InPpd(*standard)) {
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
                                           "job-printer-state-message", "job-printer-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(ATTRIBUTES)), nullptr, ATTRIBUTES);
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
  // A job waiting in a stopped queue carries no reason of its own that says so: the queue does.
  if (state.state == IPP_JSTATE_PENDING) {
    if (ipp_attribute_t* printer =
            ippFindAttribute(response.get(), "job-printer-uri", IPP_TAG_URI)) {
      state.queueStopped = QueueIsStopped(handles_->http.get(), ippGetString(printer, 0, nullptr));
    }
  }
  return true;
}

void CupsQueue::CancelJob(std::int32_t jobId) {
  // The last argument, 0, cancels the job without purging it from CUPS's history. The outcome is
  // not reported to the caller.
  cupsCancelJob2(handles_->http.get(), handles_->queue.c_str(), jobId, 0);
}

}  // namespace quillet_printer
