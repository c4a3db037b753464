// quillet-office-pool: the user's warm office suites, serving single conversions through the
// socket in the user's runtime folder (office_pool_wire.h).
//
//   quillet-office-pool [--instances N] [--socket PATH] [--office PROGRAM]
//                       [--document-limit SECONDS] [--memory-limit MIB] [--documents N]
//
// Ends on SIGTERM, SIGINT or SIGHUP once the conversions under way are answered; the suites
// end with it (their groups' keepers end them even when it is killed outright).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errno_reason.h"
#include "common/posix/program_search.h"
#include "common/posix/unique_fd.h"
#include "office_pool.h"
#include "office_pool_wire.h"
#include "protocol/office_suite.h"

namespace {

using quillet_common::posix::UniqueFd;
using quillet_printer::OfficePool;
using quillet_printer::OfficePoolOptions;
using quillet_printer::OfficePoolRequest;
using quillet_printer::Parse;

// How long a client has to send its request.
constexpr int REQUEST_WAIT_MS = 10'000;

int Fail(const std::string& message) {
  std::fprintf(stderr, "quillet-office-pool: %s\n", message.c_str());
  return 1;
}

// A listening socket at `path`, mode 0600, in a folder made 0700. A socket left by a pool that
// has gone is replaced; one that answers is another pool's, and is left alone.
UniqueFd Listen(const std::string& path, std::string& error) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + folder + ": " + quillet_common::ErrnoReason(errno);
    return {};
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    error = folder + " is not a folder of this user's alone";
    return {};
  }
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    error = "the socket path is too long: " + path;
    return {};
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    error = "another office pool already serves " + path;
    return {};
  }
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const mode_t mask = ::umask(077);
  const bool bound =
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(mask);
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
    error = "cannot listen on " + path + ": " + quillet_common::ErrnoReason(errno);
    return {};
  }
  return fd;
}

// Reads one request from the client, within REQUEST_WAIT_MS.
bool ReadRequest(int client, OfficePoolRequest& request) {
  std::string bytes;
  for (;;) {
    pollfd wait{client, POLLIN, 0};
    if (::poll(&wait, 1, REQUEST_WAIT_MS) <= 0)
      return false;
    char buffer[4096];
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.append(buffer, static_cast<std::size_t>(n));
    const Parse parsed = quillet_printer::ParseRequest(bytes, request);
    if (parsed != Parse::Incomplete)
      return parsed == Parse::Complete;
  }
}

// Serves one connection: a peer of another user gets nothing at all.
void Serve(OfficePool& pool, UniqueFd client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid())
    return;
  OfficePoolRequest request;
  if (!ReadRequest(client.get(), request))
    return;
  const quillet_printer::OfficePoolResult result =
      pool.Convert(request.inputPath, request.outputPath, request.importFilter);
  const std::string answer = quillet_printer::EncodeAnswer(
      result.converted ? std::nullopt : std::optional<std::string>(result.error));
  (void)::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
}

bool ReadNumber(const char* text, long low, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low;
}

}  // namespace

int main(int argc, char** argv) {
  OfficePoolOptions options;
  std::string socketPath = quillet_printer::OfficePoolSocketPath(std::getenv("XDG_RUNTIME_DIR"));
  std::string office;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc)
      return Fail("option " + option + " needs a value");
    const char* value = argv[++i];
    long number = 0;
    if (option == "--socket")
      socketPath = value;
    else if (option == "--office")
      office = value;
    else if (option == "--instances" && ReadNumber(value, 1, number))
      options.instances = static_cast<int>(number);
    else if (option == "--document-limit" && ReadNumber(value, 1, number))
      options.documentLimit = std::chrono::seconds(number);
    else if (option == "--memory-limit" && ReadNumber(value, 1, number))
      options.memoryLimit = static_cast<std::size_t>(number) << 20;
    else if (option == "--documents" && ReadNumber(value, 1, number))
      options.documentsPerInstance = static_cast<int>(number);
    else
      return Fail("unknown option or bad value: " + option + " " + value);
  }
  if (socketPath.empty())
    return Fail("no runtime folder ($XDG_RUNTIME_DIR) for the socket, and no --socket");
  if (office.empty())
    office = quillet_common::posix::FindProgramBeside(
        quillet_protocol::OFFICE_PROGRAMS,
        quillet_protocol::OfficeComponentLibrary(quillet_protocol::OfficeComponent::Writer));
  if (office.empty())
    return Fail("LibreOffice is not installed (Debian package libreoffice-writer-nogui)");
  options.command = {office};

  // The stop signals arrive on a descriptor; the threads that serve clients never see them.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  UniqueFd stopFd(::signalfd(-1, &stops, SFD_CLOEXEC));
  std::string error;
  UniqueFd listener = Listen(socketPath, error);
  if (!listener)
    return Fail(error);

  int status = 0;
  {
    OfficePool pool(options);
    // Each client's thread, and whether it is done (those that are get joined at the next one).
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> serving;
    for (;;) {
      pollfd waits[2] = {{listener.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        status = Fail("poll: " + quillet_common::ErrnoReason(errno));
        break;
      }
      if (waits[1].revents != 0)
        break;
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      serving.remove_if([](auto& entry) {
        if (!*entry.second)
          return false;
        entry.first.join();
        return true;
      });
      if (client) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        serving.emplace_back(std::thread(
                                 [&pool, done](UniqueFd fd) {
                                   Serve(pool, std::move(fd));
                                   *done = true;
                                 },
                                 std::move(client)),
                             done);
      }
    }
    listener.reset();
    ::unlink(socketPath.c_str());
    for (auto& entry : serving)
      entry.first.join();
  }
  return status;
}
