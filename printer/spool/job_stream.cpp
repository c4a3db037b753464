#include "spool/job_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "platform/posix/unique_fd.h"
#include "protocol/cups_queue_name.h"

namespace quillet_printer {

using quillet_impl::posix::UniqueFd;

namespace {

constexpr int LISTEN_BACKLOG = 16;
constexpr std::size_t MAX_CONNECTIONS = 64;
// How much one round of Pump reads from one stream before it lets the others have their turn.
constexpr std::size_t READ_BUDGET_PER_ROUND = 1024 * 1024;
constexpr int PUMP_ROUNDS = 4;
constexpr std::uint64_t LISTEN_TOKEN = 0;
constexpr std::size_t SECRET_BYTES = 16;

using quillet_protocol::CLAIM_SUFFIX;
using quillet_protocol::ClaimContent;
using quillet_protocol::IsValidStem;
using quillet_protocol::JobStreamParser;
using quillet_protocol::SOCKET_SUFFIX;

// The text of errno, for error messages.
std::string ErrnoText(int error) {
  return std::strerror(error);
}

// A path that reaches `name` inside the folder open as `folderFd` without resolving the folder's
// path again (and short enough for sun_path whatever the folder's own path is).
std::string ThroughFolder(int folderFd, std::string_view name) {
  return "/proc/self/fd/" + std::to_string(folderFd) + "/" + std::string(name);
}

// Fills a Unix socket address for `path`; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// `count` random bytes as lower-case hex; empty when the kernel gives none.
std::string RandomHex(std::size_t count) {
  std::array<unsigned char, 32> bytes{};
  count = std::min(count, bytes.size());
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return "";
    got += static_cast<std::size_t>(n);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0xF];
  }
  return text;
}

// Nanoseconds since the epoch: the order of claims.
std::int64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Opens the queue's listener folder without following a symlink at the queue's name. Neither
// the spool folder nor the listener folder is listable by others, so a listener opens them as
// paths only; the backend (root), which lists the claims, opens the listener folder with
// `forListing`. With `create`, a missing folder is made with mode 1733. `missing` tells a
// folder that is not there.
UniqueFd OpenListenerFolder(std::string_view queue, bool create, bool forListing, bool& missing,
                            std::string& error) {
  missing = false;
  if (!IsValidQueueName(queue)) {
    error = "invalid queue name \"" + std::string(queue) + "\"";
    return {};
  }
  const std::string spool = SpoolDirectory();
  UniqueFd spoolFd(open(spool.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!spoolFd) {
    missing = errno == ENOENT;
    error = "cannot open the spool folder " + spool + ": " + ErrnoText(errno);
    return {};
  }
  const std::string name(queue);
  const int flags = (forListing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd folder(openat(spoolFd.get(), name.c_str(), flags));
  if (!folder && errno == ENOENT && create) {
    if (mkdirat(spoolFd.get(), name.c_str(), quillet_protocol::LISTENER_FOLDER_MODE) != 0 &&
        errno != EEXIST) {
      error = "cannot create the listener folder " + spool + "/" + name + ": " + ErrnoText(errno);
      return {};
    }
    folder.reset(openat(spoolFd.get(), name.c_str(), flags));
    struct stat info {};
    // The umask trims the mode mkdirat gave; only the folder's creator may set it right. The
    // path through the descriptor is the folder itself, whatever happens to its name.
    if (folder && fstat(folder.get(), &info) == 0 && info.st_uid == geteuid()) {
      chmod(("/proc/self/fd/" + std::to_string(folder.get())).c_str(),
            quillet_protocol::LISTENER_FOLDER_MODE);
    }
  }
  if (!folder) {
    const int openError = errno;
    missing = openError == ENOENT;
    error = "cannot open the listener folder " + spool + "/" + name + ": " +
            (openError == ELOOP || openError == ENOTDIR ? "it is not a folder (symbolic link?)"
                                                        : ErrnoText(openError));
    return {};
  }
  return folder;
}

// Writes a claim file atomically: its content (the claim's time, uuid or secret) goes to a
// temporary file of the listener's own, which is then renamed to `name`.
bool WriteClaim(int folderFd, const std::string& stem, const std::string& name,
                ClaimContent claim) {
  const std::string temporary = "." + stem + ".tmp";
  {
    UniqueFd file(openat(folderFd, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
      return false;
    claim.stamp = NowNanoseconds();
    const std::string content = quillet_protocol::FormatClaim(claim);
    if (write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      unlinkat(folderFd, temporary.c_str(), 0);
      return false;
    }
  }
  if (renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
    unlinkat(folderFd, temporary.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

bool IsValidQueueName(std::string_view queue) {
  return quillet_impl::posix::IsQueueFolderName(queue);
}

// ---------------------------------------------------------------------------------------------
// The listener.

namespace {

// One accepted stream and where its parse stands.
struct Connection {
  UniqueFd fd;
  JobStreamParser parser;
  bool awaitingReply = false;  // the end marker came; the driver's Confirm is awaited
};

}  // namespace

struct JobListener::State {
  UniqueFd folder;
  UniqueFd socket;
  UniqueFd epoll;
  uid_t uid = 0;
  std::string stem;
  std::string socketName;
  std::string socketPath;
  std::set<std::int32_t> claimedJobs;
  bool allJobs = false;
  std::string secret;
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t nextToken = LISTEN_TOKEN + 1;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(MAX_CHUNK_BYTES);

  // The name of this listener's claim of job `jobId`.
  std::string JobClaimName(std::int32_t jobId) const {
    return quillet_protocol::JobClaimName(jobId, stem);
  }
  // The name of this listener's claim of all its user's jobs.
  std::string UserClaimName() const { return quillet_protocol::UserClaimName(uid, stem); }
  // The connection of job `jobId` that waits for its reply, or one that has just begun it.
  std::map<std::uint64_t, Connection>::iterator Waiting(std::int32_t jobId);
  void AcceptAll();
  void Serve(std::uint64_t token, std::vector<JobEvent>& events);
  void End(std::map<std::uint64_t, Connection>::iterator it, bool finished,
           std::vector<JobEvent>& events);
};

// Takes over a listener whose socket and folder are set up.
JobListener::JobListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<JobListener> JobListener::Open(std::string_view queue, std::string& error) {
  auto state = std::make_unique<State>();
  bool missing = false;
  state->folder = OpenListenerFolder(queue, true, false, missing, error);
  if (!state->folder)
    return nullptr;
  state->uid = geteuid();
  const std::string random = RandomHex(8);
  if (random.empty()) {
    error = "cannot get random bytes for the socket's name";
    return nullptr;
  }
  state->stem = std::to_string(state->uid) + "-" + std::to_string(getpid()) + "-" + random;
  state->socketName = quillet_protocol::SocketName(state->stem);
  state->socketPath = SpoolDirectory() + "/" + std::string(queue) + "/" + state->socketName;

  state->socket.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  if (!state->socket ||
      !MakeAddress(ThroughFolder(state->folder.get(), state->socketName), address)) {
    error = "cannot create the job socket: " + ErrnoText(errno);
    return nullptr;
  }
  if (bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot create the job socket " + state->socketPath + ": " + ErrnoText(errno);
    return nullptr;
  }
  // Mode 0600 before anyone can connect: the socket is not listening yet.
  if (fchmodat(state->folder.get(), state->socketName.c_str(), 0600, 0) != 0 ||
      listen(state->socket.get(), LISTEN_BACKLOG) != 0) {
    error = "cannot listen on the job socket " + state->socketPath + ": " + ErrnoText(errno);
    unlinkat(state->folder.get(), state->socketName.c_str(), 0);
    return nullptr;
  }
  state->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.u64 = LISTEN_TOKEN;
  if (!state->epoll || epoll_ctl(state->epoll.get(), EPOLL_CTL_ADD, state->socket.get(), &watch)) {
    error = "cannot watch the job socket: " + ErrnoText(errno);
    unlinkat(state->folder.get(), state->socketName.c_str(), 0);
    return nullptr;
  }
  return std::unique_ptr<JobListener>(new JobListener(std::move(state)));
}

JobListener::~JobListener() {
  State& s = *state_;
  // Claims first, then the socket: a claim never outlives the socket it names.
  for (const std::int32_t jobId : s.claimedJobs) {
    unlinkat(s.folder.get(), s.JobClaimName(jobId).c_str(), 0);
  }
  if (s.allJobs)
    unlinkat(s.folder.get(), s.UserClaimName().c_str(), 0);
  unlinkat(s.folder.get(), s.socketName.c_str(), 0);
}

bool JobListener::ClaimJob(std::int32_t jobId, std::string_view uuid) {
  State& s = *state_;
  if (jobId <= 0 || uuid.find('\n') != std::string_view::npos)
    return false;
  if (!WriteClaim(s.folder.get(), s.stem, s.JobClaimName(jobId),
                  ClaimContent{0, std::string(uuid), ""}))
    return false;
  s.claimedJobs.insert(jobId);
  return true;
}

void JobListener::ReleaseJob(std::int32_t jobId) {
  State& s = *state_;
  if (s.claimedJobs.erase(jobId) > 0)
    unlinkat(s.folder.get(), s.JobClaimName(jobId).c_str(), 0);
}

bool JobListener::ClaimAllJobs(bool on, bool sessionOnly) {
  State& s = *state_;
  if (!on) {
    if (s.allJobs)
      unlinkat(s.folder.get(), s.UserClaimName().c_str(), 0);
    s.allJobs = false;
    s.secret.clear();
    return true;
  }
  // A session's own claim takes outside jobs only: no job of this module carries a secret.
  std::string secret = sessionOnly ? "" : RandomHex(SECRET_BYTES);
  if ((!sessionOnly && secret.empty()) || !WriteClaim(s.folder.get(), s.stem, s.UserClaimName(),
                                                      ClaimContent{0, "", secret, sessionOnly})) {
    return false;
  }
  s.allJobs = true;
  s.secret = std::move(secret);
  return true;
}

const std::string& JobListener::secret() const {
  return state_->secret;
}

std::map<std::uint64_t, Connection>::iterator JobListener::State::Waiting(std::int32_t jobId) {
  return std::find_if(connections.begin(), connections.end(),
                      [&](const auto& entry) { return entry.second.parser.jobId() == jobId; });
}

void JobListener::Confirm(std::int32_t jobId, bool written, std::string_view reason) {
  State& s = *state_;
  const auto it = s.Waiting(jobId);
  if (it == s.connections.end())
    return;
  const std::string reply = quillet_protocol::EncodeReply(written, reason);
  // One short line into an otherwise unused send buffer: a non-blocking send takes it whole.
  send(it->second.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (!it->second.awaitingReply) {
    // Refused while streaming: the job's claim goes with it.
    if (s.claimedJobs.erase(jobId) > 0)
      unlinkat(s.folder.get(), s.JobClaimName(jobId).c_str(), 0);
  }
  epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
  s.connections.erase(it);
}

int JobListener::fd() const {
  return state_->epoll.get();
}

const std::string& JobListener::socketName() const {
  return state_->socketName;
}

const std::string& JobListener::socketPath() const {
  return state_->socketPath;
}

std::vector<JobEvent> JobListener::Pump() {
  State& s = *state_;
  std::vector<JobEvent> events;
  std::array<epoll_event, 64> ready{};
  // A few rounds, so that a connection accepted in one round is read in the next; the bound
  // keeps a busy stream from holding the run loop.
  for (int round = 0; round < PUMP_ROUNDS; ++round) {
    const int count = epoll_wait(s.epoll.get(), ready.data(), static_cast<int>(ready.size()), 0);
    if (count <= 0)
      break;
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.u64 == LISTEN_TOKEN) {
        s.AcceptAll();
      } else {
        s.Serve(ready[i].data.u64, events);
      }
    }
  }
  return events;
}

// Accepts every waiting connection whose peer is root (the backend) or this listener's user.
void JobListener::State::AcceptAll() {
  while (true) {
    UniqueFd peer(accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != 0 && credentials.uid != uid) || connections.size() >= MAX_CONNECTIONS) {
      continue;  // closed by UniqueFd
    }
    const std::uint64_t token = nextToken++;
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLRDHUP;
    watch.data.u64 = token;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, peer.get(), &watch) != 0)
      continue;
    connections[token].fd = std::move(peer);
  }
}

// Reads what one stream has ready, up to the budget, and ends it at its end or its breakage.
void JobListener::State::Serve(std::uint64_t token, std::vector<JobEvent>& events) {
  const auto it = connections.find(token);
  if (it == connections.end())
    return;
  Connection& c = it->second;
  std::size_t budget = READ_BUDGET_PER_ROUND;
  while (budget > 0) {
    const ssize_t n = read(c.fd.get(), buffer.data(), std::min(buffer.size(), budget));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    if (n <= 0) {
      if (c.awaitingReply) {
        // The backend stopped writing (or went): the reply still goes to it at Confirm.
        epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
      } else {
        End(it, false, events);
      }
      return;
    }
    budget -= static_cast<std::size_t>(n);
    if (c.awaitingReply)
      continue;  // bytes after the end marker mean nothing
    if (!c.parser.Feed(buffer.data(), static_cast<std::size_t>(n), events)) {
      End(it, false, events);
      return;
    }
    if (c.parser.ended()) {
      End(it, true, events);
      return;
    }
  }
}

// Ends a stream: Finished (its connection then waits for the driver's Confirm) or Broken
// (closed), and releases the job's claim.
void JobListener::State::End(std::map<std::uint64_t, Connection>::iterator it, bool finished,
                             std::vector<JobEvent>& events) {
  Connection& c = it->second;
  const std::int32_t jobId = c.parser.jobId();
  if (finished) {
    events.emplace_back(std::in_place_type<JobFinished>, JobFinished{jobId});
  } else if (jobId != 0) {
    events.emplace_back(std::in_place_type<JobBroken>, JobBroken{jobId});
  }
  if (jobId != 0 && claimedJobs.erase(jobId) > 0) {
    unlinkat(folder.get(), JobClaimName(jobId).c_str(), 0);
  }
  if (finished) {
    c.awaitingReply = true;
    return;
  }
  epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  connections.erase(it);
}

// ---------------------------------------------------------------------------------------------
// The sender.

namespace {

// A claim found in the listener folder.
struct Claim {
  std::string name;          // the claim file's name
  std::string socketName;    // the socket it names
  std::string_view route;    // how it matched the job (the order of routes: job, secret, user)
  bool sessionOnly = false;  // a "user" claim that came with a printer session alone
  uid_t uid = 0;             // the user whose listener it must lead to
  std::int64_t stamp = 0;    // when it was made; newer first
};

int RouteRank(std::string_view route) {
  return route == quillet_protocol::ROUTE_JOB ? 0 : route == quillet_protocol::ROUTE_SECRET ? 1 : 2;
}

// Reads a claim file, trusting it only when it is a regular file owned by `uid` or root. False
// for a claim that does not count.
bool ReadTrustedClaim(int folderFd, const std::string& name, uid_t uid, ClaimContent& content) {
  UniqueFd file(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file)
    return false;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_uid != uid && info.st_uid != 0)) {
    return false;
  }
  char text[quillet_protocol::MAX_CLAIM_BYTES + 1] = {};
  const ssize_t n = read(file.get(), text, sizeof text);
  return n >= 0 &&
         quillet_protocol::ParseClaim(std::string_view(text, static_cast<std::size_t>(n)), content);
}

// The trusted claims that may take the job, in the order to try them (see the routing at the top
// of job_stream.h): its id with its uuid; else the claim holding its secret; else, for a job with
// no secret, the claims of all jobs of `userUid`. Newest first within each route.
bool FindClaims(int folderFd, const JobHeader& header, bool userKnown, uid_t userUid,
                std::vector<Claim>& claims, std::string& error) {
  UniqueFd listing(dup(folderFd));
  DIR* dir = listing ? fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) {
    error = "cannot list the listener folder: " + ErrnoText(errno);
    return false;
  }
  listing.release();  // the DIR owns it now
  rewinddir(dir);
  const std::string jobPrefix = "job-" + std::to_string(header.jobId) + ".";
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= CLAIM_SUFFIX.size() || !name.ends_with(CLAIM_SUFFIX))
      continue;
    Claim claim;
    std::string_view stem;
    const bool byId = name.starts_with(jobPrefix);
    if (byId) {
      stem = name.substr(jobPrefix.size());
    } else if (name.starts_with("user-")) {
      stem = name.substr(name.find('.') + 1);
    } else {
      continue;
    }
    stem.remove_suffix(CLAIM_SUFFIX.size());
    if (!IsValidStem(stem) || !quillet_protocol::StemUid(stem, claim.uid))
      continue;
    // A user claim's name repeats its stem's uid; anything else is no listener's.
    if (!byId && name != quillet_protocol::UserClaimName(claim.uid, stem))
      continue;
    claim.name = std::string(name);
    claim.socketName = quillet_protocol::SocketName(stem);
    ClaimContent content;
    if (!ReadTrustedClaim(folderFd, claim.name, claim.uid, content))
      continue;
    claim.stamp = content.stamp;
    claim.sessionOnly = content.sessionOnly;
    if (byId) {
      if (!userKnown || claim.uid != userUid || content.uuid != header.uuid)
        continue;
      claim.route = quillet_protocol::ROUTE_JOB;
    } else if (!header.secret.empty()) {
      if (content.secret.empty() || content.secret != header.secret)
        continue;
      claim.route = quillet_protocol::ROUTE_SECRET;
    } else {
      if (!userKnown || claim.uid != userUid)
        continue;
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

// Reads the listener's reply line; Written, Failed (with `reason`) or, when the stream closed
// without one or it is garbled, Malformed. Cancelled when `cancelFd` became readable first.
enum class ReplyOutcome { Written, Failed, NoReply, Cancelled };
ReplyOutcome ReadReply(int sock, int cancelFd, std::string& reason) {
  std::string received;
  while (true) {
    const WaitResult readable = WaitFor(sock, POLLIN, cancelFd);
    if (readable == WaitResult::Cancelled)
      return ReplyOutcome::Cancelled;
    if (readable == WaitResult::Failed)
      return ReplyOutcome::NoReply;
    char bytes[256];
    const ssize_t n = recv(sock, bytes, sizeof bytes, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return ReplyOutcome::NoReply;
    received.append(bytes, static_cast<std::size_t>(n));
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
  // The user CUPS names: who may receive a claimed id or a job without a secret.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> text(16384);
  const bool userKnown =
      getpwnam_r(header.user.c_str(), &entry, text.data(), text.size(), &found) == 0 &&
      found != nullptr;
  const uid_t userUid = userKnown ? found->pw_uid : 0;
  if (!userKnown && header.secret.empty()) {
    error = noListener + ": the user is not known on this system";
    return SendOutcome::NoListener;
  }

  bool missing = false;
  std::string folderError;
  const UniqueFd folder = OpenListenerFolder(queue, false, true, missing, folderError);
  if (!folder) {
    error = missing ? noListener : folderError;
    return missing ? SendOutcome::NoListener : SendOutcome::Failed;
  }
  std::vector<Claim> claims;
  if (!FindClaims(folder.get(), header, userKnown, userUid, claims, error))
    return SendOutcome::Failed;
  UniqueFd sock;
  std::string_view route;
  std::string refused;
  for (const Claim& claim : claims) {
    bool stale = false;
    std::string why;
    sock = ConnectToListener(folder.get(), claim, claim.uid, stale, why);
    if (sock) {
      route = claim.route;
      break;
    }
    if (stale)
      RemoveStaleClaim(folder.get(), claim, claim.uid);
    refused += "; refused " + why;
  }
  if (!sock) {
    error = noListener + (header.secret.empty() ? "" : ": its secret matches no waiting module") +
            refused;
    return SendOutcome::NoListener;
  }

  const std::string head = quillet_protocol::EncodeJobHeader(header.jobId, header.user,
                                                             header.title, header.options, route);
  WaitResult sent = SendAll(sock.get(), head, control.cancelFd, error);
  if (sent == WaitResult::Ready)
    sent = StreamInput(sock.get(), inputFd, control, error);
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
