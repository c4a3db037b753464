#include "platform/posix/spooler_cups.h"

#include <cups/cups.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/ascii.h"
#include "common/posix/atomic_replace.h"
#include "common/posix/file_io.h"
#include "common/posix/lpoptions_file.h"
#include "common/posix/unique_fd.h"
#include "common/posix/user_folders.h"
#include "common/text_conversion.h"
#include "common/text_lines.h"
#include "protocol/cups_queue_name.h"
#include "protocol/job_stream_spool.h"
#include "protocol/printer_pool.h"

namespace quillet_core::posix {
namespace {

using quillet_common::AsciiEqualsIgnoringCase;
using quillet_common::SkipBlanks;
using quillet_common::SplitLines;
using quillet_common::Utf8ToWide;
using quillet_common::posix::UniqueFd;
using quillet_protocol::CupsQueueName;
using quillet_protocol::IsQueueFolderName;

// Frees an IPP message.
struct IppFree {
  void operator()(ipp_t* message) const { ippDelete(message); }
};
using UniqueIpp = std::unique_ptr<ipp_t, IppFree>;

// The PPD keyword that names one of the driver's files.
constexpr std::string_view kDriverFileKeyword = "*QuilletDriverFile:";

// A request about the queue: its URI (the queue's name percent-encoded, as IPP takes it; a class
// answers on it as well) and the requesting user. Null when no request can be made.
ipp_t* QueueRequest(ipp_op_t operation, const std::string& queue) {
  ipp_t* request = ippNewRequest(operation);
  if (request == nullptr)
    return nullptr;
  std::array<char, HTTP_MAX_URI> uri{};
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri.data(), static_cast<int>(uri.size()), "ipp", nullptr,
                   "localhost", ippPort(), "/printers/%s", queue.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.data());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// Whether the scheduler has a queue of that name: one Get-Printer-Attributes that asks for the
// name alone (libcups's destination lookup asks for dozens of attributes and reads the lpoptions
// files, several milliseconds of the scheduler's time).
bool QueueExists(const std::string& queue) {
  // No queue has an empty name; libcups must not be asked to guess one. A name that cannot name
  // a listener folder (".", "..") never gets one either.
  if (!IsQueueFolderName(queue))
    return false;
  ipp_t* request = QueueRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, queue);
  if (request == nullptr)
    return false;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-name");
  // cupsDoRequest takes the request over, whatever it returns.
  const UniqueIpp response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  return response != nullptr && ippGetStatusCode(response.get()) <= IPP_STATUS_OK_EVENTS_COMPLETE &&
         ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME) != nullptr;
}

// Fetches the queue's PPD from the scheduler into `ppd`; false when it has none (a raw queue, a
// queue that is not there) or does not answer. The PPD only passes through memory.
bool FetchPpd(const std::string& queue, std::string& ppd) {
  if (!IsQueueFolderName(queue))
    return false;
  UniqueFd fd(::memfd_create("quillet-ppd", MFD_CLOEXEC));
  if (!fd)
    return false;
  // The scheduler matches the PPD's path byte for byte, without percent-decoding it.
  const std::string resource = "/printers/" + queue + ".ppd";
  if (cupsGetFd(CUPS_HTTP_DEFAULT, resource.c_str(), fd.get()) != HTTP_STATUS_OK)
    return false;
  return ::lseek(fd.get(), 0, SEEK_SET) == 0 && quillet_common::posix::ReadAll(fd.get(), ppd);
}

// The job states in which CUPS still has the job in its queue rather than in its history.
bool IsActiveJobState(int state) {
  return state == IPP_JSTATE_PENDING || state == IPP_JSTATE_HELD ||
         state == IPP_JSTATE_PROCESSING || state == IPP_JSTATE_STOPPED;
}

// Whether a job-printer-uri names the queue (queue names compare without regard to case).
bool UriNamesQueue(const char* uri, const std::string& queue) {
  if (uri == nullptr)
    return false;
  std::array<char, 32> scheme{};
  std::array<char, 256> userpass{};
  std::array<char, 256> host{};
  std::array<char, 1024> resource{};
  int port = 0;
  // Decoding the resource turns any percent-encoding back into the queue's bytes.
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme.data(), scheme.size(), userpass.data(),
                      userpass.size(), host.data(), host.size(), &port, resource.data(),
                      resource.size()) < HTTP_URI_STATUS_OK) {
    return false;
  }
  // A job that the module printed to a member of the printer's pool is the printer's job.
  const std::string_view path(resource.data());
  return path.starts_with("/printers/") &&
         quillet_protocol::IsQueueOfPool(path.substr(std::string_view("/printers/").size()), queue);
}

// An open CUPS queue: the name, checked to exist when it was opened.
class CupsOpenPrinter : public platform::OpenPrinter {
 public:
  explicit CupsOpenPrinter(std::string queue) : queue_(std::move(queue)) {}

  // Asks the scheduler for the job's state and queue (IPP Get-Job-Attributes).
  bool JobExists(std::int32_t jobId) override {
    if (jobId <= 0)
      return false;  // CUPS numbers its jobs from 1
    ipp_t* request = QueueRequest(IPP_OP_GET_JOB_ATTRIBUTES, queue_);
    if (request == nullptr)
      return false;
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    static const char* const kRequested[] = {"job-state", "job-printer-uri"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  kRequested);
    // cupsDoRequest takes the request over, whatever it returns.
    const UniqueIpp response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
      return false;
    ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    ipp_attribute_t* printer = ippFindAttribute(response.get(), "job-printer-uri", IPP_TAG_URI);
    if (state == nullptr || printer == nullptr)
      return false;
    return IsActiveJobState(ippGetInteger(state, 0)) &&
           UriNamesQueue(ippGetString(printer, 0, nullptr), queue_);
  }

 private:
  std::string queue_;
};

}  // namespace

// Collects the quoted values of the driver-file lines.
std::vector<std::string> PpdDriverFiles(std::string_view ppd) {
  std::vector<std::string> files;
  for (const std::string_view line : SplitLines(ppd)) {
    if (line.substr(0, kDriverFileKeyword.size()) != kDriverFileKeyword)
      continue;
    const std::size_t open = SkipBlanks(line, kDriverFileKeyword.size());
    if (open >= line.size() || line[open] != '"')
      continue;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos)
      continue;  // our own lines never span lines
    files.emplace_back(line.substr(open + 1, close - open - 1));
  }
  return files;
}

bool CupsSpooler::Known(const std::string& queue) {
  return found_.count(queue) != 0 || AskFor(queue);
}

// The queue's PPD comes first: a queue that has one exists, and the driver's files are read from
// it next, so the usual run asks the scheduler once. Only a queue without a PPD (a raw queue) or
// an unanswered fetch costs the question of whether the queue is there.
bool CupsSpooler::AskFor(const std::string& queue) {
  ppds_.erase(queue);
  std::string ppd;
  if (FetchPpd(queue, ppd)) {
    ppds_[queue] = std::move(ppd);
    found_.insert(queue);
    return true;
  }
  if (!QueueExists(queue)) {
    found_.erase(queue);
    return false;
  }
  found_.insert(queue);
  return true;
}

// Asks the scheduler for the printer's queue; no answer at all counts as no printer.
bool CupsSpooler::PrinterExists(std::u16string_view printerName) {
  return AskFor(CupsQueueName(printerName));
}

// Opens the queue when the scheduler has it.
std::unique_ptr<platform::OpenPrinter> CupsSpooler::Open(std::u16string_view printerName) {
  std::string queue = CupsQueueName(printerName);
  if (!Known(queue))
    return nullptr;
  return std::make_unique<CupsOpenPrinter>(std::move(queue));
}

// Reads the driver's files from the queue's PPD, as the lookup fetched it or fetched now.
bool CupsSpooler::DriverDependentFiles(std::u16string_view printerName,
                                       std::vector<std::u16string>& files) {
  const std::string queue = CupsQueueName(printerName);
  if (!Known(queue))
    return false;
  auto fetched = ppds_.find(queue);
  if (fetched == ppds_.end()) {
    std::string ppd;
    if (!FetchPpd(queue, ppd))
      return false;  // a queue without a PPD answers "not found"
    fetched = ppds_.emplace(queue, std::move(ppd)).first;
  }
  files.clear();
  for (const std::string& file : PpdDriverFiles(fetched->second))
    files.push_back(Utf8ToWide(file));
  return true;
}

// Takes the options of the queue and of its pool's members out of the user's lpoptions file, and
// the preset that this run's driver made for its launches (named in the environment, for a
// driver that could not remove it), leaving the rest of the file as it was, so that the server's
// defaults apply again.
bool CupsSpooler::ResetUserDefaults(std::u16string_view printerName) {
  const std::string queue = CupsQueueName(printerName);
  if (!Known(queue))
    return false;
  const std::string path = quillet_common::posix::UserLpoptionsPath();
  if (path.empty())
    return true;  // no home, so no options of this user's
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT;  // no file: nothing to reset
  const char* preset = std::getenv(std::string(quillet_protocol::DESTINATION_VARIABLE).c_str());
  const std::string destination = preset != nullptr ? preset : "";
  // The preset may be one of a member of the printer's pool.
  const std::size_t slash = destination.find('/');
  const bool ours = slash != std::string::npos &&
                    quillet_protocol::IsQueueOfPool(destination.substr(0, slash), queue);
  std::string reason;
  return quillet_common::posix::EditLpoptionsFile(
      path,
      [&](std::string_view text, bool& changed) {
        std::string kept = WithoutQueueOptions(text, queue, changed);
        // The pool's members are the same printer: their options go too.
        for (int member = 1; member <= quillet_protocol::MAX_POOL_MEMBERS; ++member) {
          const std::string name = quillet_protocol::PoolMemberQueue(queue, member);
          if (name.empty())
            break;  // longer names than CUPS allows
          bool memberChanged = false;
          kept = WithoutQueueOptions(kept, name, memberChanged);
          changed = changed || memberChanged;
        }
        bool removed = false;
        if (ours)
          kept = quillet_common::posix::WithoutDestination(kept, destination, removed);
        changed = changed || removed;
        return kept;
      },
      reason);
}

}  // namespace quillet_core::posix
