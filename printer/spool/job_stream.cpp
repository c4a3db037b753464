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

#include "common/posix/unique_fd.h"

namespace quillet_printer {

using quillet_common::posix::UniqueFd;

namespace {

constexpr int LISTEN_BACKLOG = 16;
constexpr std::size_t MAX_CONNECTIONS = 64;
constexpr std::size_t MAX_JOB_ID_BYTES = 10;
constexpr std::size_t MAX_STEM_BYTES = 64;
// How much one round of Pump reads from one stream before it lets the others have their turn.
constexpr std::size_t READ_BUDGET_PER_ROUND = 1024 * 1024;
constexpr int PUMP_ROUNDS = 4;
constexpr int FIELD_COUNT = 4;
constexpr std::uint64_t LISTEN_TOKEN = 0;
constexpr std::string_view SOCKET_SUFFIX = ".sock";
constexpr std::string_view CLAIM_SUFFIX = ".claim";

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

// Parses a whole decimal number in [1, max]; false otherwise (signs and blanks included).
template <typename T>
bool ParsePositive(std::string_view text, T max, T& value) {
  if (text.empty() || text.size() > 19 || text.front() < '1' || text.front() > '9')
    return false;
  T parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || parsed < 1 || parsed > max) {
    return false;
  }
  value = parsed;
  return true;
}

// Whether `stem` looks like a listener's stem: digits, letters and '-' only, bounded.
bool IsValidStem(std::string_view stem) {
  if (stem.empty() || stem.size() > MAX_STEM_BYTES)
    return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Appends `value` as 4 bytes big-endian.
void AppendLength(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// Reads 4 bytes big-endian.
std::uint32_t ReadLength(const std::string& bytes) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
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
    if (mkdirat(spoolFd.get(), name.c_str(), 01733) != 0 && errno != EEXIST) {
      error = "cannot create the listener folder " + spool + "/" + name + ": " + ErrnoText(errno);
      return {};
    }
    folder.reset(openat(spoolFd.get(), name.c_str(), flags));
    struct stat info {};
    // The umask trims the mode mkdirat gave; only the folder's creator may set it right. The
    // path through the descriptor is the folder itself, whatever happens to its name.
    if (folder && fstat(folder.get(), &info) == 0 && info.st_uid == geteuid()) {
      chmod(("/proc/self/fd/" + std::to_string(folder.get())).c_str(), 01733);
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

// Writes a claim file atomically: its content (the claim's time) goes to a temporary file of the
// listener's own, which is then renamed to `name`.
bool WriteClaim(int folderFd, const std::string& stem, const std::string& name) {
  const std::string temporary = "." + stem + ".tmp";
  {
    UniqueFd file(openat(folderFd, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
      return false;
    const std::string content = std::to_string(NowNanoseconds()) + "\n";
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

std::int32_t JobIdOf(const JobEvent& event) {
  return std::visit([](const auto& e) { return e.jobId; }, event);
}

std::string SpoolDirectory() {
  const char* value = std::getenv("QUILLET_SPOOL_DIR");
  return value != nullptr && *value != '\0' ? value : std::string(DEFAULT_SPOOL_DIR);
}

bool IsValidQueueName(std::string_view queue) {
  return !queue.empty() && queue != "." && queue != ".." &&
         queue.find('/') == std::string_view::npos && queue.find('\0') == std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// The listener.

namespace {

// One accepted stream and where its parse stands.
struct Connection {
  enum class Stage { Magic, FieldLength, FieldBody, ChunkLength, ChunkBody, Ended };
  UniqueFd fd;
  Stage stage = Stage::Magic;
  std::string pending;     // bytes of the magic line or of a length, so far
  int field = 0;           // the header field being read
  std::uint32_t left = 0;  // bytes of the current field or chunk still to come
  std::array<std::string, FIELD_COUNT> fields;
  std::int32_t jobId = 0;  // known once the first field is in
};

// Appends PDF bytes to the events, merging with a preceding Data event of the same job.
void AppendData(std::vector<JobEvent>& events, std::int32_t jobId, const std::uint8_t* bytes,
                std::size_t count) {
  if (!events.empty()) {
    if (auto* data = std::get_if<JobData>(&events.back());
        data != nullptr && data->jobId == jobId) {
      data->bytes.insert(data->bytes.end(), bytes, bytes + count);
      return;
    }
  }
  events.push_back(JobData{jobId, std::vector<std::uint8_t>(bytes, bytes + count)});
}

// Takes up to `want` bytes into `pending`; true once it holds `want` bytes.
bool Gather(std::string& pending, std::size_t want, const std::uint8_t*& p, std::size_t& n) {
  const std::size_t take = std::min(want - pending.size(), n);
  pending.append(reinterpret_cast<const char*>(p), take);
  p += take;
  n -= take;
  return pending.size() == want;
}

// Parses the next bytes of a stream into events. False on a format error. The stage becomes
// Ended at the end marker; bytes after it are ignored.
bool Feed(Connection& c, const std::uint8_t* p, std::size_t n, std::vector<JobEvent>& events) {
  while (n > 0 && c.stage != Connection::Stage::Ended) {
    switch (c.stage) {
      case Connection::Stage::Magic:
        if (!Gather(c.pending, JOB_STREAM_MAGIC.size(), p, n))
          break;
        if (c.pending != JOB_STREAM_MAGIC)
          return false;
        c.pending.clear();
        c.stage = Connection::Stage::FieldLength;
        break;
      case Connection::Stage::FieldLength: {
        if (!Gather(c.pending, 4, p, n))
          break;
        c.left = ReadLength(c.pending);
        c.pending.clear();
        const std::size_t limit = c.field == 0 ? MAX_JOB_ID_BYTES : MAX_FIELD_BYTES;
        if (c.left > limit)
          return false;
        c.stage = Connection::Stage::FieldBody;
        break;
      }
      case Connection::Stage::FieldBody: {
        const std::size_t take = std::min<std::size_t>(c.left, n);
        c.fields[c.field].append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        c.left -= static_cast<std::uint32_t>(take);
        if (c.left > 0)
          break;
        if (c.field == 0 && !ParsePositive<std::int32_t>(c.fields[0], INT32_MAX, c.jobId)) {
          return false;
        }
        if (++c.field < FIELD_COUNT) {
          c.stage = Connection::Stage::FieldLength;
          break;
        }
        events.emplace_back(std::in_place_type<JobStarted>, c.jobId, std::move(c.fields[1]),
                            std::move(c.fields[2]), std::move(c.fields[3]));
        c.stage = Connection::Stage::ChunkLength;
        break;
      }
      case Connection::Stage::ChunkLength:
        if (!Gather(c.pending, 4, p, n))
          break;
        c.left = ReadLength(c.pending);
        c.pending.clear();
        if (c.left > MAX_CHUNK_BYTES)
          return false;
        c.stage = c.left == 0 ? Connection::Stage::Ended : Connection::Stage::ChunkBody;
        break;
      case Connection::Stage::ChunkBody: {
        const std::size_t take = std::min<std::size_t>(c.left, n);
        AppendData(events, c.jobId, p, take);
        p += take;
        n -= take;
        c.left -= static_cast<std::uint32_t>(take);
        if (c.left == 0)
          c.stage = Connection::Stage::ChunkLength;
        break;
      }
      case Connection::Stage::Ended:
        break;
    }
  }
  return true;
}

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
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t nextToken = LISTEN_TOKEN + 1;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(MAX_CHUNK_BYTES);

  // The name of this listener's claim of job `jobId`.
  std::string JobClaimName(std::int32_t jobId) const {
    return "job-" + std::to_string(jobId) + "." + stem + std::string(CLAIM_SUFFIX);
  }
  // The name of this listener's claim of all its user's jobs.
  std::string UserClaimName() const {
    return "user-" + std::to_string(uid) + "." + stem + std::string(CLAIM_SUFFIX);
  }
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
  state->socketName = state->stem + std::string(SOCKET_SUFFIX);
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

bool JobListener::ClaimJob(std::int32_t jobId) {
  State& s = *state_;
  if (jobId <= 0)
    return false;
  if (!WriteClaim(s.folder.get(), s.stem, s.JobClaimName(jobId)))
    return false;
  s.claimedJobs.insert(jobId);
  return true;
}

void JobListener::ReleaseJob(std::int32_t jobId) {
  State& s = *state_;
  if (s.claimedJobs.erase(jobId) > 0)
    unlinkat(s.folder.get(), s.JobClaimName(jobId).c_str(), 0);
}

bool JobListener::ClaimAllJobs(bool on) {
  State& s = *state_;
  if (!on) {
    if (s.allJobs)
      unlinkat(s.folder.get(), s.UserClaimName().c_str(), 0);
    s.allJobs = false;
    return true;
  }
  if (!WriteClaim(s.folder.get(), s.stem, s.UserClaimName()))
    return false;
  s.allJobs = true;
  return true;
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
      End(it, false, events);
      return;
    }
    budget -= static_cast<std::size_t>(n);
    if (!Feed(c, buffer.data(), static_cast<std::size_t>(n), events)) {
      End(it, false, events);
      return;
    }
    if (c.stage == Connection::Stage::Ended) {
      End(it, true, events);
      return;
    }
  }
}

// Ends a stream: Finished (with the confirmation to the backend) or Broken, releases the job's
// claim, and closes the connection.
void JobListener::State::End(std::map<std::uint64_t, Connection>::iterator it, bool finished,
                             std::vector<JobEvent>& events) {
  Connection& c = it->second;
  if (finished) {
    // Three bytes into an otherwise unused send buffer: a non-blocking send takes them whole.
    send(c.fd.get(), JOB_STREAM_ACK.data(), JOB_STREAM_ACK.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    events.emplace_back(std::in_place_type<JobFinished>, JobFinished{c.jobId});
  } else if (c.jobId != 0) {
    events.emplace_back(std::in_place_type<JobBroken>, JobBroken{c.jobId});
  }
  if (c.jobId != 0 && claimedJobs.erase(c.jobId) > 0) {
    unlinkat(folder.get(), JobClaimName(c.jobId).c_str(), 0);
  }
  epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  connections.erase(it);
}

// ---------------------------------------------------------------------------------------------
// The sender.

namespace {

// A claim found in the listener folder.
struct Claim {
  std::string name;        // the claim file's name
  std::string socketName;  // the socket it names
  bool byId = false;       // a claim of the job's id (else of all the user's jobs)
  std::int64_t stamp = 0;  // when it was made; newer first
};

// Reads the claim's time from a claim file, trusting it only when it is a regular file owned by
// `uid` or root. False for a claim that does not count.
bool ReadTrustedClaim(int folderFd, const std::string& name, uid_t uid, std::int64_t& stamp) {
  UniqueFd file(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file)
    return false;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_uid != uid && info.st_uid != 0)) {
    return false;
  }
  char text[32] = {};
  const ssize_t n = read(file.get(), text, sizeof text - 1);
  stamp = 0;
  if (n > 0) {
    std::string_view content(text, static_cast<std::size_t>(n));
    if (!content.empty() && content.back() == '\n')
      content.remove_suffix(1);
    if (!ParsePositive<std::int64_t>(content, INT64_MAX, stamp))
      stamp = 0;
  }
  return true;
}

// The trusted claims for the job, in the order to try them: by id, then the user's all-jobs
// claims, newest first within each.
bool FindClaims(int folderFd, std::int32_t jobId, uid_t uid, std::vector<Claim>& claims,
                std::string& error) {
  UniqueFd listing(dup(folderFd));
  DIR* dir = listing ? fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) {
    error = "cannot list the listener folder: " + ErrnoText(errno);
    return false;
  }
  listing.release();  // the DIR owns it now
  rewinddir(dir);
  const std::string jobPrefix = "job-" + std::to_string(jobId) + ".";
  const std::string userPrefix = "user-" + std::to_string(uid) + ".";
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= CLAIM_SUFFIX.size() || !name.ends_with(CLAIM_SUFFIX))
      continue;
    Claim claim;
    std::string_view stem;
    if (name.starts_with(jobPrefix)) {
      claim.byId = true;
      stem = name.substr(jobPrefix.size());
    } else if (name.starts_with(userPrefix)) {
      stem = name.substr(userPrefix.size());
    } else {
      continue;
    }
    stem.remove_suffix(CLAIM_SUFFIX.size());
    if (!IsValidStem(stem))
      continue;
    claim.name = std::string(name);
    claim.socketName = std::string(stem) + std::string(SOCKET_SUFFIX);
    if (!ReadTrustedClaim(folderFd, claim.name, uid, claim.stamp))
      continue;
    claims.push_back(std::move(claim));
  }
  closedir(dir);
  std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    if (a.byId != b.byId)
      return a.byId;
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
    AppendLength(frame, static_cast<std::uint32_t>(size));
    frame.append(bytes.substr(0, size));
    const WaitResult sent = SendAll(sock, frame, cancelFd, error);
    if (sent != WaitResult::Ready)
      return sent;
    bytes.remove_prefix(size);
  }
  return WaitResult::Ready;
}

// Maps a stopped send to its outcome.
SendOutcome Stopped(WaitResult result) {
  return result == WaitResult::Cancelled ? SendOutcome::Cancelled : SendOutcome::Failed;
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
  // The user's uid decides who may receive the job.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> text(16384);
  if (getpwnam_r(header.user.c_str(), &entry, text.data(), text.size(), &found) != 0 ||
      found == nullptr) {
    error = noListener + ": the user is not known on this system";
    return SendOutcome::NoListener;
  }
  const uid_t uid = found->pw_uid;

  bool missing = false;
  std::string folderError;
  const UniqueFd folder = OpenListenerFolder(queue, false, true, missing, folderError);
  if (!folder) {
    error = missing ? noListener : folderError;
    return missing ? SendOutcome::NoListener : SendOutcome::Failed;
  }
  std::vector<Claim> claims;
  if (!FindClaims(folder.get(), header.jobId, uid, claims, error))
    return SendOutcome::Failed;
  UniqueFd sock;
  std::string refused;
  for (const Claim& claim : claims) {
    bool stale = false;
    std::string why;
    sock = ConnectToListener(folder.get(), claim, uid, stale, why);
    if (sock)
      break;
    if (stale)
      RemoveStaleClaim(folder.get(), claim, uid);
    refused += "; refused " + why;
  }
  if (!sock) {
    error = noListener + refused;
    return SendOutcome::NoListener;
  }

  std::string head(JOB_STREAM_MAGIC);
  for (const std::string& field :
       {std::to_string(header.jobId), header.user, header.title, header.options}) {
    AppendLength(head, static_cast<std::uint32_t>(field.size()));
    head += field;
  }
  WaitResult sent = SendAll(sock.get(), head, control.cancelFd, error);
  if (sent == WaitResult::Ready)
    sent = SendChunks(sock.get(), control.alreadyRead, control.cancelFd, error);
  std::vector<char> buffer(MAX_CHUNK_BYTES);
  while (sent == WaitResult::Ready) {
    const WaitResult readable = WaitFor(inputFd, POLLIN, control.cancelFd);
    if (readable != WaitResult::Ready) {
      if (readable == WaitResult::Failed)
        error = "waiting for the job's data failed";
      return Stopped(readable);
    }
    const ssize_t n = read(inputFd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0) {
      error = "cannot read the job's data: " + ErrnoText(errno);
      return SendOutcome::Failed;
    }
    if (n == 0)
      break;
    sent = SendChunks(sock.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                      control.cancelFd, error);
  }
  if (sent != WaitResult::Ready)
    return Stopped(sent);
  std::string end;
  AppendLength(end, 0);
  sent = SendAll(sock.get(), end, control.cancelFd, error);
  if (sent != WaitResult::Ready)
    return Stopped(sent);

  // Delivered only once the listener confirms it has the end marker.
  std::string ack;
  while (ack.size() < JOB_STREAM_ACK.size()) {
    const WaitResult readable = WaitFor(sock.get(), POLLIN, control.cancelFd);
    if (readable != WaitResult::Ready) {
      if (readable == WaitResult::Failed)
        error = "waiting for the module's confirmation failed";
      return Stopped(readable);
    }
    char byte[4];
    const ssize_t n = recv(sock.get(), byte, JOB_STREAM_ACK.size() - ack.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0) {
      error = "the Quillet module did not confirm the job";
      return SendOutcome::Failed;
    }
    ack.append(byte, static_cast<std::size_t>(n));
  }
  if (ack != JOB_STREAM_ACK) {
    error = "the Quillet module answered the job with something unexpected";
    return SendOutcome::Failed;
  }
  return SendOutcome::Delivered;
}

bool SendJob(std::string_view queue, const JobHeader& header, int inputFd, std::string& error) {
  return SendJobStream(queue, header, inputFd, SendControl{}, error) == SendOutcome::Delivered;
}

}  // namespace quillet_printer
