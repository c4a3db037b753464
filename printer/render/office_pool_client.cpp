/*
 * Converts one document by asking the user's office pool over a Unix socket. ConvertWithOfficePool
 * first gets a connection from ConnectToPool; if that is empty it returns nullopt before anything
 * is created or sent. Otherwise it makes the output folder, sends the request with SendAll, and
 * collects the answer until ParseAnswer can judge it, the limit passes or a stop is requested.
 */
#include "office_pool_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/posix/unique_fd.h"
#include "office_pool_wire.h"

namespace quillet_printer {
namespace {

using quillet_common::posix::UniqueFd;
using quillet_printer::OfficeConversion;
using Clock = std::chrono::steady_clock;

// A connection to the pool's socket when the socket, and the process serving it, are this
// user's; an empty one otherwise.
UniqueFd ConnectToPool(const std::string& socketPath) {
  struct stat info {};
  // The path must leave room for its NUL: with Linux's 108-byte sun_path, 107 bytes is the longest
  // accepted. lstat does not follow a symbolic link, so a link at this path is refused even when
  // it leads to a socket.
  if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un{}.sun_path) ||
      ::lstat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
      info.st_uid != ::geteuid())
    return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  // The document goes only to a pool of our own user's.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid())
    return {};
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a closed peer into an error return; without it SIGPIPE would by default end the
    // process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<OfficeConversion> ConvertWithOfficePool(
    const quillet_protocol::OfficeDocumentType& type, const std::string& inputPath,
    std::chrono::milliseconds limit, const std::function<bool()>& stopRequested) {
  UniqueFd pool = ConnectToPool(OfficePoolSocketPath(std::getenv("XDG_RUNTIME_DIR")));
  if (!pool)
    return std::nullopt;
  OfficeConversion conversion;
  // From here each failure is returned as a conversion with an error, since nullopt is kept for
  // having no pool to ask.
  if (!conversion.folder.Create(quillet_protocol::OFFICE_FOLDER_PREFIX)) {
    conversion.error = "cannot make a private folder for the PDF";
    return conversion;
  }
  std::error_code ec;
  OfficePoolRequest request;
  // The pool is another process with its own working folder, and ParseRequest refuses paths that
  // do not begin with a slash. In /home/u, "a/../b.odt" is sent as "/home/u/b.odt".
  request.inputPath = std::filesystem::absolute(inputPath, ec).lexically_normal().string();
  request.outputPath = conversion.folder.path() + "/document.pdf";
  request.importFilter = std::string(type.importFilter);
  if (!SendAll(pool.get(), EncodeRequest(request))) {
    conversion.error = "the office pool did not take the document";
    return conversion;
  }
  std::string answer;
  std::optional<std::string> error;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (Clock::now() >= deadline || (stopRequested && stopRequested())) {
      conversion.error = "the office pool gave no answer in time";
      return conversion;
    }
    pollfd wait{pool.get(), POLLIN, 0};
    // Waiting at most 100 ms a round keeps the deadline and stopRequested checked while the pool
    // is silent.
    if (::poll(&wait, 1, 100) <= 0)
      continue;
    char buffer[1024];
    const ssize_t n = ::read(pool.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      conversion.error = "the office pool ended the connection without an answer";
      return conversion;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
    const Parse parsed = ParseAnswer(answer, error);
    if (parsed == Parse::Incomplete)
      continue;
    // Invalid is tested before error, because ParseAnswer may have set error on an answer it then
    // rejects.
    if (parsed == Parse::Invalid)
      conversion.error = "the office pool's answer is not one";
    else if (error)
      conversion.error = "the office pool converted nothing: " + *error;
    else
      conversion.pdfPath = request.outputPath;
    return conversion;
  }
}

}  // namespace quillet_printer
