// The sending end of the job stream, for the backend (see job_stream.h): finding the claim that
// provably owns the job, streaming it, and reading the listener's reply.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "spool/job_stream.h"
#include "spool/spool_folder.h"

namespace quillet_printer {

using quillet_common::posix::UniqueFd;
using quillet_protocol::ClaimContent;
using namespace quillet_printer::spool;

namespace {

// A claim found in the listener folder.
struct Claim {
  std::string name;          // the claim file's name
  std::string socketName;    // the socket it names
  std::string_view route;    // how it matched the job (the order of routes: job, secret, user)
  bool sessionOnly = false;  // a "user" claim that came with a printer session alone
  bool served = false;       // a job has already come through the claim
  uid_t uid = 0;             // the user whose listener it must lead to
  std::int64_t stamp = 0;    // when it was made; newer first
};

int RouteRank(std::string_view route) {
  return route == quillet_protocol::ROUTE_JOB ? 0 : route == quillet_protocol::ROUTE_SECRET ? 1 : 2;
}

// The trusted claims of `owner`, the job's authenticated user, that may take the job, in the order
// to offer it to them (see the routing at the top of job_stream.h): its id (whose listener checks
// the uuid); then the claim holding its secret; or, for a job with no secret, the claims of all
// its user's jobs, those that have served no job yet first. Newest first within each route.
bool FindClaims(int folderFd, const JobHeader& header, uid_t owner, std::vector<Claim>& claims,
                std::string& error) {
  UniqueFd listing(dup(folderFd));
  DIR* dir = listing ? fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) {
    error = "cannot list the listener folder: " + ErrnoText(errno);
    return false;
  }
  listing.release();  // the DIR owns it now
  rewinddir(dir);
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    quillet_protocol::ClaimName parsed;
    if (!quillet_protocol::ParseClaimName(name, parsed))
      continue;
    // A claim of another job's id is none of this job's business.
    const bool byId = parsed.byJobId;
    if (byId && parsed.jobId != header.jobId)
      continue;
    Claim claim;
    claim.uid = parsed.uid;
    claim.name = std::string(name);
    claim.socketName = quillet_protocol::SocketName(parsed.stem);
    ClaimContent content;
    if (!ReadTrustedClaim(folderFd, claim.name, claim.uid, content))
      continue;
    claim.stamp = content.stamp;
    claim.sessionOnly = content.sessionOnly;
    claim.served = content.served;
    // Only a listener of the job's own user may have it, whatever the job carries.
    if (claim.uid != owner)
      continue;
    if (byId) {
      claim.route = quillet_protocol::ROUTE_JOB;
    } else if (!header.secret.empty()) {
      if (content.secret.empty() || content.secret != header.secret)
        continue;
      claim.route = quillet_protocol::ROUTE_SECRET;
    } else {
      claim.route = quillet_protocol::ROUTE_USER;
    }
    claims.push_back(std::move(claim));
  }
  closedir(dir);
  std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    if (a.route != b.route)
      return RouteRank(a.route) < RouteRank(b.route);
    if (a.sessionOnly != b.sessionOnly)
      return b.sessionOnly;
    if (a.served != b.served)
      return b.served;
    if (a.stamp != b.stamp)
      return a.stamp > b.stamp;
    return a.name < b.name;
  });
  return true;
}

// Connects to a claim's socket and checks that its listener runs as `uid`. Empty when the claim
// does not lead to such a listener; `stale` when nothing listens there any more; `why` says why.
UniqueFd ConnectToListener(int folderFd, const Claim& claim, uid_t uid, bool& stale,
                           std::string& why) {
  stale = false;
  struct stat info {};
  if (fstatat(folderFd, claim.socketName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    stale = errno == ENOENT;
    why = claim.socketName + ": " + ErrnoText(errno);
    return {};
  }
  if (!S_ISSOCK(info.st_mode)) {
    why = claim.socketName + ": not a socket";
    return {};
  }
  if (info.st_uid != uid) {
    why = claim.socketName + ": owned by uid " + std::to_string(info.st_uid);
    return {};
  }
  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  if (!sock || !MakeAddress(ThroughFolder(folderFd, claim.socketName), address)) {
    why = claim.socketName + ": cannot make a socket";
    return {};
  }
  while (connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR)
      continue;
    stale = errno == ECONNREFUSED;
    why = claim.socketName + ": " + ErrnoText(errno);
    return {};
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    why = claim.socketName + ": cannot ask who listens: " + ErrnoText(errno);
    return {};
  }
  if (credentials.uid != uid) {
    why = claim.socketName + ": its listener runs as uid " + std::to_string(credentials.uid);
    return {};
  }
  const int flags = fcntl(sock.get(), F_GETFL);
  if (flags < 0 || fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    why = claim.socketName + ": " + ErrnoText(errno);
    return {};
  }
  return sock;
}

// Removes a stale claim and, when it is the job user's socket, the socket it named.
void RemoveStaleClaim(int folderFd, const Claim& claim, uid_t uid) {
  unlinkat(folderFd, claim.name.c_str(), 0);
  struct stat info {};
  if (fstatat(folderFd, claim.socketName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISSOCK(info.st_mode) && info.st_uid == uid) {
    unlinkat(folderFd, claim.socketName.c_str(), 0);
  }
}

enum class WaitResult { Ready, Cancelled, Failed };

// Waits until `fd` is ready for `events`, or `cancelFd` is readable (checked first).
WaitResult WaitFor(int fd, short events, int cancelFd) {
  while (true) {
    pollfd fds[2] = {{cancelFd, POLLIN, 0}, {fd, events, 0}};
    const bool withCancel = cancelFd >= 0;
    pollfd* first = withCancel ? &fds[0] : &fds[1];
    const int n = poll(first, withCancel ? 2 : 1, -1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return WaitResult::Failed;
    if (withCancel && fds[0].revents != 0)
      return WaitResult::Cancelled;
    if (fds[1].revents != 0)
      return WaitResult::Ready;
  }
}

// Sends all of `bytes` on the non-blocking socket.
WaitResult SendAll(int sock, std::string_view bytes, int cancelFd, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t n = send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const WaitResult waited = WaitFor(sock, POLLOUT, cancelFd);
      if (waited != WaitResult::Ready) {
        if (waited == WaitResult::Failed)
          error = "waiting for the stream failed";
        return waited;
      }
      continue;
    }
    error = "the Quillet module closed the job stream: " + ErrnoText(errno);
    return WaitResult::Failed;
  }
  return WaitResult::Ready;
}

// Sends `bytes` as chunks of at most MAX_CHUNK_BYTES.
WaitResult SendChunks(int sock, std::string_view bytes, int cancelFd, std::string& error) {
  std::string frame;
  while (!bytes.empty()) {
    const std::size_t size = std::min(bytes.size(), MAX_CHUNK_BYTES);
    frame.clear();
    quillet_protocol::AppendChunkLength(frame, static_cast<std::uint32_t>(size));
    frame.append(bytes.substr(0, size));
    const WaitResult sent = SendAll(sock, frame, cancelFd, error);
    if (sent != WaitResult::Ready)
      return sent;
    bytes.remove_prefix(size);
  }
  return WaitResult::Ready;
}

// Appends to `received` what the listener sends next, at most `limit` bytes. Closed when it
// closed the stream (or the wait failed); Cancelled when `cancelFd` became readable first.
enum class Received { More, Closed, Cancelled };
Received ReceiveMore(int sock, int cancelFd, std::size_t limit, std::string& received) {
  while (true) {
    const WaitResult readable = WaitFor(sock, POLLIN, cancelFd);
    if (readable == WaitResult::Cancelled)
      return Received::Cancelled;
    if (readable == WaitResult::Failed)
      return Received::Closed;
    char bytes[256];
    const ssize_t n = recv(sock, bytes, std::min(sizeof bytes, limit), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return Received::Closed;
    received.append(bytes, static_cast<std::size_t>(n));
    return Received::More;
  }
}

// Reads the listener's verdict on the header. Pass also when the listener closed, or said
// something else: either way the job is not this listener's to take. Cancelled when `cancelFd`
// became readable first.
enum class Verdict { Take, Pass, Cancelled };
Verdict ReadVerdict(int sock, int cancelFd) {
  std::string received;
  while (true) {
    // Only the verdict's bytes: the reply that follows is ReadReply's.
    const std::size_t want = quillet_protocol::JOB_STREAM_TAKE.size() - received.size();
    switch (ReceiveMore(sock, cancelFd, want, received)) {
      case Received::Cancelled:
        return Verdict::Cancelled;
      case Received::Closed:
        return Verdict::Pass;
      case Received::More:
        break;
    }
    switch (quillet_protocol::ParseVerdict(received)) {
      case quillet_protocol::VerdictState::Incomplete:
        continue;
      case quillet_protocol::VerdictState::Take:
        return Verdict::Take;
      case quillet_protocol::VerdictState::Pass:
      case quillet_protocol::VerdictState::Malformed:
        return Verdict::Pass;
    }
  }
}

// Reads the listener's reply line; Written, Failed (with `reason`) or, when the stream closed
// without one or it is garbled, NoReply. Cancelled when `cancelFd` became readable first.
enum class ReplyOutcome { Written, Failed, NoReply, Cancelled };
ReplyOutcome ReadReply(int sock, int cancelFd, std::string& reason) {
  std::string received;
  while (true) {
    switch (ReceiveMore(sock, cancelFd, quillet_protocol::MAX_REPLY_BYTES, received)) {
      case Received::Cancelled:
        return ReplyOutcome::Cancelled;
      case Received::Closed:
        return ReplyOutcome::NoReply;
      case Received::More:
        break;
    }
    switch (quillet_protocol::ParseReply(received, reason)) {
      case quillet_protocol::ReplyState::Incomplete:
        continue;
      case quillet_protocol::ReplyState::Written:
        return ReplyOutcome::Written;
      case quillet_protocol::ReplyState::Failed:
        return ReplyOutcome::Failed;
      case quillet_protocol::ReplyState::Malformed:
        return ReplyOutcome::NoReply;
    }
  }
}

// Streams the prefix and then the input to its end, and the end marker.
WaitResult StreamInput(int sock, int inputFd, const SendControl& control, std::string& error) {
  WaitResult sent = SendChunks(sock, control.alreadyRead, control.cancelFd, error);
  std::vector<char> buffer(MAX_CHUNK_BYTES);
  while (sent == WaitResult::Ready) {
    const WaitResult readable = WaitFor(inputFd, POLLIN, control.cancelFd);
    if (readable != WaitResult::Ready) {
      if (readable == WaitResult::Failed)
        error = "waiting for the job's data failed";
      return readable;
    }
    const ssize_t n = read(inputFd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0) {
      error = "cannot read the job's data: " + ErrnoText(errno);
      return WaitResult::Failed;
    }
    if (n == 0)
      break;
    sent = SendChunks(sock, std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                      control.cancelFd, error);
  }
  if (sent != WaitResult::Ready)
    return sent;
  std::string end;
  quillet_protocol::AppendChunkLength(end, 0);
  return SendAll(sock, end, control.cancelFd, error);
}

}  // namespace

SendOutcome SendJobStream(std::string_view queue, const JobHeader& header, int inputFd,
                          const SendControl& control, std::string& error) {
  if (header.jobId <= 0) {
    error = "invalid job id " + std::to_string(header.jobId);
    return SendOutcome::Failed;
  }
  if (header.user.size() > MAX_FIELD_BYTES || header.title.size() > MAX_FIELD_BYTES ||
      header.options.size() > MAX_FIELD_BYTES) {
    error = "the job's user, title or options are too long";
    return SendOutcome::Failed;
  }
  const std::string noListener = "No Quillet module is waiting for this job (job " +
                                 std::to_string(header.jobId) + " of user \"" + header.user +
                                 "\" on queue \"" + std::string(queue) + "\")";
  // Who printed, as CUPS vouches for it: the only user whose listeners may have the job.
  if (!header.ownerUid) {
    error = "Job " + std::to_string(header.jobId) + " of user \"" + header.user +
            "\" goes to no Quillet module: CUPS did not authenticate who printed it (only jobs "
            "of local users that the queue's operation policy authenticates are delivered)";
    return SendOutcome::NoListener;
  }
  const uid_t owner = *header.ownerUid;

  bool missing = false;
  std::string folderError;
  const UniqueFd folder = OpenListenerFolder(queue, false, true, missing, folderError);
  if (!folder) {
    error = missing ? noListener : folderError;
    return missing ? SendOutcome::NoListener : SendOutcome::Failed;
  }
  // Listeners killed outright leave their sockets and claims; each job clears them away.
  SweepDeadListeners(folder.get(), 0, true);
  std::vector<Claim> claims;
  if (!FindClaims(folder.get(), header, owner, claims, error))
    return SendOutcome::Failed;
  // The job goes to the first listener that takes it when offered its header.
  UniqueFd sock;
  std::string refused;
  for (const Claim& claim : claims) {
    bool stale = false;
    std::string why;
    UniqueFd offered = ConnectToListener(folder.get(), claim, claim.uid, stale, why);
    if (!offered) {
      if (stale)
        RemoveStaleClaim(folder.get(), claim, claim.uid);
      refused += "; refused " + why;
      continue;
    }
    const std::string head = quillet_protocol::EncodeJobHeader(
        header.jobId, header.user, header.title, header.options, claim.route);
    std::string sendError;
    const WaitResult sent = SendAll(offered.get(), head, control.cancelFd, sendError);
    if (sent == WaitResult::Cancelled)
      return SendOutcome::Cancelled;
    const Verdict verdict =
        sent == WaitResult::Ready ? ReadVerdict(offered.get(), control.cancelFd) : Verdict::Pass;
    if (verdict == Verdict::Cancelled)
      return SendOutcome::Cancelled;
    if (verdict == Verdict::Take) {
      sock = std::move(offered);
      break;
    }
    refused += "; passed by " + claim.socketName;
  }
  if (!sock) {
    error = noListener +
            (header.secret.empty() ? "" : ": none of the user's waiting modules holds its secret") +
            refused;
    return SendOutcome::NoListener;
  }

  WaitResult sent = StreamInput(sock.get(), inputFd, control, error);
  if (sent == WaitResult::Cancelled)
    return SendOutcome::Cancelled;
  // The reply tells what became of the job; a listener that refused it mid-stream has one too.
  std::string reason;
  switch (ReadReply(sock.get(), control.cancelFd, reason)) {
    case ReplyOutcome::Written:
      if (sent != WaitResult::Ready)
        return SendOutcome::Failed;
      return SendOutcome::Delivered;
    case ReplyOutcome::Failed:
      error = "the Quillet module did not write the job's PDF: " + reason;
      return SendOutcome::NotWritten;
    case ReplyOutcome::Cancelled:
      return SendOutcome::Cancelled;
    case ReplyOutcome::NoReply:
      break;
  }
  if (sent == WaitResult::Ready)
    error = "the Quillet module did not confirm the job";
  return SendOutcome::Failed;
}

bool SendJob(std::string_view queue, const JobHeader& header, int inputFd, std::string& error) {
  return SendJobStream(queue, header, inputFd, SendControl{}, error) == SendOutcome::Delivered;
}

}  // namespace quillet_printer
