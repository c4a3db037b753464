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
#include "common/posix/unique_fd.h"
#include "common/posix/user_folders.h"
#include "common/text_conversion.h"
#include "protocol/cups_queue_name.h"

namespace quillet_impl::posix {
namespace {

using quillet_common::AsciiEqualsIgnoringCase;
using quillet_common::posix::HomeFolder;
using quillet_common::posix::UniqueFd;

// Frees one destination that libcups handed out.
struct DestFree {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using UniqueDest = std::unique_ptr<cups_dest_t, DestFree>;

// Frees an IPP message.
struct IppFree {
  void operator()(ipp_t* message) const { ippDelete(message); }
};
using UniqueIpp = std::unique_ptr<ipp_t, IppFree>;

// The PPD keyword that names one of the driver's files.
constexpr std::string_view kDriverFileKeyword = "*QuilletDriverFile:";

// Whether the scheduler has a queue of that name.
bool QueueExists(const std::string& queue) {
  // No queue has an empty name; libcups must not be asked to guess one. A name that cannot name
  // a listener folder (".", "..") never gets one either.
  if (!IsQueueFolderName(queue))
    return false;
  const UniqueDest dest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr));
  return dest != nullptr;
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
  const std::string expected = "/printers/" + queue;
  return AsciiEqualsIgnoringCase(std::string_view(resource.data()), expected);
}

// An open CUPS queue: the name, checked to exist when it was opened.
class CupsOpenPrinter : public platform::OpenPrinter {
 public:
  explicit CupsOpenPrinter(std::string queue) : queue_(std::move(queue)) {}

  // Asks the scheduler for the job's state and queue (IPP Get-Job-Attributes).
  bool JobExists(std::int32_t jobId) override {
    if (jobId <= 0)
      return false;  // CUPS numbers its jobs from 1
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    if (request == nullptr)
      return false;
    // IPP takes the queue's name percent-encoded in the URI.
    std::array<char, HTTP_MAX_URI> uri{};
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri.data(), static_cast<int>(uri.size()), "ipp", nullptr,
                     "localhost", ippPort(), "/printers/%s", queue_.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.data());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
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

// The lines of a text, each with its own line end.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// Whether the byte is a blank in the files libcups reads.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Skips blanks from `at`.
std::size_t SkipBlanks(std::string_view line, std::size_t at) {
  while (at < line.size() && IsBlank(line[at]))
    ++at;
  return at;
}

// Ends a word at the next blank.
std::size_t WordEnd(std::string_view line, std::size_t at) {
  while (at < line.size() && !IsBlank(line[at]))
    ++at;
  return at;
}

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

// Goes through the lpoptions lines, dropping the queue's options and keeping everything else.
std::string WithoutQueueOptions(std::string_view lpoptions, std::string_view queue, bool& changed) {
  changed = false;
  std::string result;
  result.reserve(lpoptions.size());
  for (const std::string_view line : SplitLines(lpoptions)) {
    const std::size_t keywordStart = SkipBlanks(line, 0);
    const std::size_t keywordEnd = WordEnd(line, keywordStart);
    const std::string_view keyword = line.substr(keywordStart, keywordEnd - keywordStart);
    const bool isDefault = AsciiEqualsIgnoringCase(keyword, "Default");
    if (!isDefault && !AsciiEqualsIgnoringCase(keyword, "Dest")) {
      result += line;
      continue;
    }
    const std::size_t nameStart = SkipBlanks(line, keywordEnd);
    const std::size_t nameEnd = WordEnd(line, nameStart);
    const std::string_view name = line.substr(nameStart, nameEnd - nameStart);
    // "name/instance" is a preset of its own, kept as the user made it.
    if (name.find('/') != std::string_view::npos || !AsciiEqualsIgnoringCase(name, queue)) {
      result += line;
      continue;
    }
    const bool hasOptions = SkipBlanks(line, nameEnd) < line.size();
    if (isDefault) {
      if (hasOptions) {
        result += line.substr(0, nameEnd);
        result += line.ends_with("\r\n") ? "\r\n" : (line.ends_with('\n') ? "\n" : "");
        changed = true;
      } else {
        result += line;
      }
    } else {
      changed = true;  // a "Dest" line for the queue holds nothing but options
    }
  }
  return result;
}

bool CupsSpooler::Known(const std::string& queue) {
  return found_.count(queue) != 0 || AskFor(queue);
}

bool CupsSpooler::AskFor(const std::string& queue) {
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

// Fetches the queue's PPD from the scheduler and reads the driver's files from it.
bool CupsSpooler::DriverDependentFiles(std::u16string_view printerName,
                                       std::vector<std::u16string>& files) {
  const std::string queue = CupsQueueName(printerName);
  if (!Known(queue))
    return false;
  // The PPD only passes through memory; nothing is left on disk.
  UniqueFd fd(::memfd_create("quillet-ppd", MFD_CLOEXEC));
  if (!fd)
    return false;
  // The scheduler matches the PPD's path byte for byte, without percent-decoding it.
  const std::string resource = "/printers/" + queue + ".ppd";
  if (cupsGetFd(CUPS_HTTP_DEFAULT, resource.c_str(), fd.get()) != HTTP_STATUS_OK)
    return false;  // a queue without a PPD answers "not found"
  std::string ppd;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || !quillet_common::posix::ReadAll(fd.get(), ppd))
    return false;
  files.clear();
  for (const std::string& file : PpdDriverFiles(ppd))
    files.push_back(Utf8ToWide(file));
  return true;
}

// Takes the queue's options out of the user's lpoptions file, leaving the rest of it as it
// was, so that the server's defaults apply again.
bool CupsSpooler::ResetUserDefaults(std::u16string_view printerName) {
  const std::string queue = CupsQueueName(printerName);
  if (!Known(queue))
    return false;
  const std::string home = HomeFolder();
  if (home.empty())
    return true;  // no home, so no options of this user's
  const std::string named = home + "/.cups/lpoptions";
  std::array<char, PATH_MAX> resolved{};
  if (::realpath(named.c_str(), resolved.data()) == nullptr)
    return errno == ENOENT;  // no file: nothing to reset
  const std::string path(resolved.data());
  std::string text;
  mode_t mode = 0;
  if (!quillet_common::posix::ReadRegularFile(path, text, &mode))
    return false;
  bool changed = false;
  const std::string kept = WithoutQueueOptions(text, queue, changed);
  if (!changed)
    return true;
  std::string reason;
  // A preference file: replaced whole, without waiting for the disk.
  return quillet_common::posix::ReplaceFileAtomically(path, kept, mode, reason, {},
                                                      quillet_common::posix::Durability::Unflushed);
}

}  // namespace quillet_impl::posix
