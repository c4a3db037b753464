// The CUPS backend of the Quillet PDF printer: streams each job's PDF to the module process of
// the job's user that waits for it. The queue's own listener folder holds the claims, or, for a
// member of the printer's pool (device URI "quillet:/<queue>"), the printer's folder.
//
// Exits (CUPS backend codes):
//   CUPS_BACKEND_OK      device discovery, or the module wrote the job's PDF and said so
//   CUPS_BACKEND_CANCEL  the job's data is not a PDF (retrying cannot help)
//   CUPS_BACKEND_FAILED  bad arguments, a job whose user CUPS did not authenticate, no module
//                        of the job's user waiting, cancelled (SIGTERM), stream failure,
//                        the module could not write the PDF or refused the job;
//                        the queue's abort-job policy then aborts the job
#include <cups/backend.h>
#include <cups/cups.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errno_reason.h"
#include "common/posix/unique_fd.h"
#include "protocol/cups_queue_name.h"
#include "protocol/printer_pool.h"
#include "spool/job_stream.h"

namespace {

using quillet_common::posix::UniqueFd;
using quillet_printer::JobHeader;
using quillet_printer::SendControl;
using quillet_printer::SendOutcome;

constexpr std::string_view PDF_SIGNATURE = "%PDF-";

// The value of an environment variable; empty when it is unset.
std::string_view EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Writes one message line for cupsd on stderr ("INFO: ...", "ERROR: ...").
void Tell(const char* kind, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kind, message.c_str());
  std::fflush(stderr);
}

// Blocks SIGTERM and returns a descriptor that becomes readable when it arrives, so that every
// wait of the job can also wait for a cancel, without a window in which it could be missed.
UniqueFd CancelDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
    return {};
  return UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

enum class PrefixResult { Read, Cancelled, Failed };

// Reads up to `size` bytes (fewer only at the end of the input) into `prefix`.
PrefixResult ReadPrefix(int inputFd, int cancelFd, std::size_t size, std::string& prefix) {
  while (prefix.size() < size) {
    pollfd fds[2] = {{cancelFd, POLLIN, 0}, {inputFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return PrefixResult::Failed;
    }
    if (fds[0].revents != 0)
      return PrefixResult::Cancelled;
    char buffer[16];
    const ssize_t n = read(inputFd, buffer, size - prefix.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0)
      return PrefixResult::Failed;
    if (n == 0)
      break;
    prefix.append(buffer, static_cast<std::size_t>(n));
  }
  return PrefixResult::Read;
}

// libcups's option parser, opened only for a job whose options may carry a secret: the backend
// starts for every job, and libcups with the libraries it pulls in takes most of its start.
struct OptionParser {
  decltype(&cupsParseOptions) parse = nullptr;
  decltype(&cupsGetOption) get = nullptr;
  decltype(&cupsFreeOptions) free = nullptr;
};

bool OpenOptionParser(OptionParser& parser, std::string& error) {
  // Kept open for the life of the process, as a linked library would be.
  void* library = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = std::string("libcups could not be loaded: ") + (why != nullptr ? why : "");
    return false;
  }
  parser.parse = reinterpret_cast<decltype(parser.parse)>(dlsym(library, "cupsParseOptions"));
  parser.get = reinterpret_cast<decltype(parser.get)>(dlsym(library, "cupsGetOption"));
  parser.free = reinterpret_cast<decltype(parser.free)>(dlsym(library, "cupsFreeOptions"));
  if (parser.parse == nullptr || parser.get == nullptr || parser.free == nullptr) {
    error = "libcups has no option parser";
    return false;
  }
  return true;
}

// The job's secret among CUPS's option string, empty when it has none; false, having said why,
// when the options could not be read. An option's name stands in the string as it is (libcups
// unquotes values only), so options without the name's text carry no secret and need no parser.
bool JobSecret(const char* options, std::string& secret) {
  secret.clear();
  const std::string name(quillet_protocol::SECRET_OPTION);
  if (std::strstr(options, name.c_str()) == nullptr)
    return true;
  OptionParser parser;
  std::string error;
  if (!OpenOptionParser(parser, error)) {
    Tell("ERROR", "Cannot read the job's options: " + error);
    return false;
  }
  cups_option_t* parsed = nullptr;
  const int count = parser.parse(options, 0, &parsed);
  const char* value = parser.get(name.c_str(), count, parsed);
  secret = value != nullptr ? value : "";
  parser.free(count, parsed);
  return true;
}

// The local user that CUPS authenticated as the job's submitter, when it is the job's user
// `user`; none otherwise. For a client that proved who it is by the peer credentials of its local
// socket (which the queue's operation policy requires), cupsd sets AUTH_USERNAME and, unless the
// user is root, AUTH_UID, and gives no password; a client authenticated by password (over the
// network) has AUTH_USERNAME and AUTH_PASSWORD alone. A job's options never reach them. `why`
// says why there is none.
std::optional<uid_t> AuthenticatedOwner(const std::string& user, std::string& why) {
  const std::string_view uidText = EnvironmentValue("AUTH_UID");
  const std::string_view name = EnvironmentValue("AUTH_USERNAME");
  uid_t uid = 0;
  if (!uidText.empty()) {
    const auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
    if (ec != std::errc() || end != uidText.data() + uidText.size()) {
      why = "CUPS did not authenticate who printed it";
      return std::nullopt;
    }
  } else if (name != "root" || !EnvironmentValue("AUTH_PASSWORD").empty() ||
             std::getenv("AUTH_NEGOTIATE") != nullptr) {
    why = name.empty() ? "CUPS did not authenticate who printed it"
                       : "CUPS authenticated \"" + std::string(name) +
                             "\" by a password or ticket, not as a local user";
    return std::nullopt;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    why = "CUPS authenticated user id " + std::to_string(uid) + ", which this system does not know";
    return std::nullopt;
  }
  if (!name.empty() && name != found->pw_name) {
    why = "CUPS named two users as the one it authenticated (user id " + std::to_string(uid) +
          " and \"" + std::string(name) + "\")";
    return std::nullopt;
  }
  if (user != found->pw_name) {
    why = "CUPS authenticated the user \"" + std::string(found->pw_name) + "\", not the job's user";
    return std::nullopt;
  }
  return uid;
}

// The queue whose listener folder takes the job: the pool that the device URI names (a member
// of the printer's pool delivers to the printer's own folder), else the job's queue (PRINTER).
// False, having said why, when neither names a folder.
bool ListenerQueue(const char* argv0, std::string& queue) {
  // cupsd gives the device URI in both places; run by hand, the backend may have neither.
  const char* device = std::getenv("DEVICE_URI");
  std::string uri(quillet_protocol::DEVICE_URI_PREFIX);
  if (device != nullptr && *device != '\0')
    uri = device;
  else if (std::string_view(argv0).starts_with(quillet_protocol::DEVICE_URI_PREFIX))
    uri = argv0;
  if (!quillet_protocol::PoolOfDeviceUri(uri, queue)) {
    Tell("ERROR", "The device URI \"" + uri + "\" is not one of the Quillet PDF printer");
    return false;
  }
  if (!queue.empty())
    return true;
  const char* printer = std::getenv("PRINTER");
  if (printer == nullptr || *printer == '\0') {
    Tell("ERROR", "The queue's name is missing (PRINTER is not set)");
    return false;
  }
  if (!quillet_protocol::IsQueueFolderName(printer)) {
    Tell("ERROR",
         "The queue's name \"" + std::string(printer) + "\" cannot name a listener folder");
    return false;
  }
  queue = printer;
  return true;
}

// Runs one job: argv[1..5] are job-id user title copies options, argv[6] the optional file.
int RunJob(int argc, char** argv) {
  std::int32_t jobId = 0;
  const std::string_view idText(argv[1]);
  const auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), jobId);
  if (ec != std::errc() || end != idText.data() + idText.size() || jobId <= 0) {
    Tell("ERROR", "Invalid job id \"" + std::string(idText) + "\"");
    return CUPS_BACKEND_FAILED;
  }
  std::string queue;
  if (!ListenerQueue(argv[0], queue))
    return CUPS_BACKEND_FAILED;
  const UniqueFd cancel = CancelDescriptor();
  if (!cancel) {
    Tell("ERROR", quillet_common::SystemError("Cannot watch for the job's cancellation"));
    return CUPS_BACKEND_FAILED;
  }
  signal(SIGPIPE, SIG_IGN);

  UniqueFd file;
  int input = STDIN_FILENO;
  if (argc == 7) {
    file.reset(open(argv[6], O_RDONLY | O_CLOEXEC));
    if (!file) {
      Tell("ERROR", quillet_common::SystemError("Cannot open the job's file"));
      return CUPS_BACKEND_FAILED;
    }
    input = file.get();
  }

  std::string prefix;
  switch (ReadPrefix(input, cancel.get(), PDF_SIGNATURE.size(), prefix)) {
    case PrefixResult::Cancelled:
      Tell("INFO", "The job was cancelled");
      return CUPS_BACKEND_FAILED;
    case PrefixResult::Failed:
      Tell("ERROR", quillet_common::SystemError("Cannot read the job's data"));
      return CUPS_BACKEND_FAILED;
    case PrefixResult::Read:
      break;
  }
  if (prefix != PDF_SIGNATURE) {
    Tell("ERROR",
         "The job's data is not a PDF (it does not begin with \"%PDF-\"): the Quillet PDF "
         "printer cannot print this file type");
    return CUPS_BACKEND_CANCEL;
  }

  // The job's secret routes it, and a listener that claimed its id checks its job-uuid (see
  // printer/spool/job_stream.h); CUPS gives both among the job's options.
  std::string secret;
  if (!JobSecret(argv[5], secret))
    return CUPS_BACKEND_FAILED;
  JobHeader header{jobId, argv[2], argv[3], argv[5], secret, std::nullopt};
  std::string unauthenticated;
  header.ownerUid = AuthenticatedOwner(header.user, unauthenticated);
  if (!header.ownerUid) {
    Tell("ERROR", "Job " + std::string(idText) + " of user \"" + header.user +
                      "\" goes to no Quillet module: " + unauthenticated +
                      " (the printer takes jobs only from local users that CUPS authenticates)");
    return CUPS_BACKEND_FAILED;
  }
  Tell("INFO", "Sending the job to the Quillet module");
  std::string error;
  const SendOutcome outcome = quillet_printer::SendJobStream(
      queue, header, input, SendControl{prefix, cancel.get()}, error);
  switch (outcome) {
    case SendOutcome::Delivered:
      Tell("INFO", "The job was delivered to the Quillet module");
      return CUPS_BACKEND_OK;
    case SendOutcome::Cancelled:
      Tell("INFO", "The job was cancelled");
      return CUPS_BACKEND_FAILED;
    case SendOutcome::NoListener:
    case SendOutcome::NotWritten:
    case SendOutcome::Failed:
      Tell("ERROR", error);
      return CUPS_BACKEND_FAILED;
  }
  return CUPS_BACKEND_FAILED;
}

}  // namespace

// With no arguments, the device discovery line; with 5 or 6, one job.
int main(int argc, char** argv) {
  if (argc == 1) {
    std::fputs("direct quillet:/ \"Quillet PDF\" \"Quillet PDF printer\"\n", stdout);
    return std::fflush(stdout) == 0 ? CUPS_BACKEND_OK : CUPS_BACKEND_FAILED;
  }
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }
  try {
    return RunJob(argc, argv);
  } catch (const std::exception& e) {
    Tell("ERROR", std::string("The Quillet backend failed: ") + e.what());
  } catch (...) {
    Tell("ERROR", "The Quillet backend failed");
  }
  return CUPS_BACKEND_FAILED;
}
