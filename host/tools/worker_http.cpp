/*
 * Serves the latest published metrics text and readiness flag from one background thread, one
 * connection at a time. Start binds the socket and launches the thread, which polls the listener
 * together with a pipe; each accepted connection is answered, drained and closed before the next
 * is taken. Publish swaps the shared text and flag under a mutex that Answer also takes. The
 * destructor writes to the pipe to end the loop, and joins the thread before closing the
 * descriptors it polls.
 */
#include "worker_http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillet_host::worker {

namespace {

// Tested before each read of up to 1024 bytes, so a head can grow to 8191 + 1024 = 9215 bytes
// before reading stops.
constexpr std::size_t kMaxRequest = 8 * 1024;
// A client that sends nothing, or reads nothing, holds the one connection no longer than this.
constexpr int kClientSeconds = 2;

void SendAll(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the whole process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    // A send timeout arrives here as an error as well, and the rest of the answer is given up.
    if (n <= 0)
      return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string Response(const char* status, const char* type, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The request's head, up to its blank line; empty when it never came whole.
std::string ReadHead(int fd) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequest) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // A client that closes or goes silent after its first line still gets an answer, because
    // Answer reads nothing beyond the request line.
    if (n <= 0)
      return head.find("\r\n") == std::string::npos ? std::string() : head;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace

MetricsEndpoint::~MetricsEndpoint() {
  if (thread_.joinable()) {
    // The byte's value does not matter, since Serve only looks at whether the pipe has become
    // readable. A connection being answered is finished first, so the join can wait for that
    // client.
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (const int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0)
      ::close(fd);
  }
}

bool MetricsEndpoint::Start(int port, std::string& error) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed Start leaves what it has opened in the members, and the destructor closes whichever
  // descriptors are not -1.
  if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    error = std::string("cannot make the metrics endpoint: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // With port 0 the system picks the port, so the number is read back from the socket by
  // getsockname rather than copied from the argument.
  port_ = ntohs(address.sin_port);
  // The thread starts last, when the listener, the pipe and the port are all set; Serve reads the
  // descriptors without a lock.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Before the first call, /ready answers 503 and /metrics has an empty body.
void MetricsEndpoint::Publish(std::string metrics, bool ready) {
  const std::lock_guard lock(mutex_);
  metrics_ = std::move(metrics);
  ready_ = ready;
}

void MetricsEndpoint::Serve() {
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // The pipe is looked at before the listener, so shutdown wins over a client that is already
    // waiting.
    if (waits[1].revents != 0)
      return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
      continue;
    const timeval limit{kClientSeconds, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Answer(connection);
    // The rest of what the client sent is read before closing, which would otherwise reset the
    // connection and could lose the answer on its way.
    ::shutdown(connection, SHUT_WR);
    char rest[1024];
    // Reading stops when the client closes, after two seconds without data, or once 8 * 8 KiB = 64
    // KiB have been discarded.
    for (std::size_t drained = 0; drained < kMaxRequest * 8;) {
      const ssize_t n = ::recv(connection, rest, sizeof rest, 0);
      if (n <= 0)
        break;
      drained += static_cast<std::size_t>(n);
    }
    ::close(connection);
  }
}

void MetricsEndpoint::Answer(int connection) {
  const std::string head = ReadHead(connection);
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::size_t space = line.find(' ');
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12 characters
  // from position 4, and cutting at '?' leaves "/metrics". An empty head has no space and gets the
  // 400.
  const std::size_t end = line.find(' ', space == std::string::npos ? 0 : space + 1);
  if (space == std::string::npos || end == std::string::npos) {
    SendAll(connection, Response("400 Bad Request", "text/plain", "not an HTTP request\n"));
    return;
  }
  const std::string method = line.substr(0, space);
  std::string target = line.substr(space + 1, end - space - 1);
  target = target.substr(0, target.find('?'));
  if (method != "GET" && method != "HEAD") {
    SendAll(connection, Response("405 Method Not Allowed", "text/plain", "GET only\n"));
    return;
  }
  std::string response;
  {
    // The lock covers building the response but not sending it, so a slow client cannot hold up
    // Publish.
    const std::lock_guard lock(mutex_);
    if (target == "/metrics")
      response = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics_);
    else if (target == "/ready")
      response = ready_ ? Response("200 OK", "text/plain", "ready\n")
                        : Response("503 Service Unavailable", "text/plain", "not ready\n");
    else
      response = Response("404 Not Found", "text/plain", "/metrics or /ready\n");
  }
  // HEAD keeps the Content-Length a GET would have had and drops the body; the 4 keeps the blank
  // line itself.
  if (method == "HEAD")
    response.resize(response.find("\r\n\r\n") + 4);
  SendAll(connection, response);
}

}  // namespace quillet_host::worker
