// The receiving end of the job stream (see job_stream.h): the listener's socket, its claims, and
// the streams it parses.
#include <cups/cups.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "spool/job_stream.h"
#include "spool/spool_folder.h"

namespace quillet_printer {

using quillet_common::posix::UniqueFd;
using quillet_protocol::ClaimContent;
using quillet_protocol::JobStreamParser;
using namespace quillet_printer::spool;

namespace {

constexpr int LISTEN_BACKLOG = 16;
constexpr std::size_t MAX_CONNECTIONS = 64;
// How much one round of Pump reads from one stream before it lets the others have their turn.
constexpr std::size_t READ_BUDGET_PER_ROUND = 1024 * 1024;
constexpr int PUMP_ROUNDS = 4;
constexpr std::uint64_t LISTEN_TOKEN = 0;
constexpr std::size_t SECRET_BYTES = 16;

// One accepted stream and where its parse stands.
struct Connection {
  UniqueFd fd;
  JobStreamParser parser;
  bool awaitingReply = false;  // the end marker came; the driver's Confirm is awaited
};

// The job-uuid among a job's options, as CUPS gives them; empty when there is none.
std::string JobUuid(const std::string& options) {
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options.c_str(), 0, &parsed);
  const char* value = cupsGetOption("job-uuid", count, parsed);
  std::string uuid = value != nullptr ? value : "";
  cupsFreeOptions(count, parsed);
  return uuid;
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
  std::map<std::int32_t, std::string> claimedJobs;  // job id: the job-uuid it was claimed with
  bool allJobs = false;
  bool sessionOnly = false;  // the claim of all jobs is a session's own
  bool served = false;       // a job has come through the claim of all jobs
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
  // Whether this listener takes the job whose header has just come: one that reached it by its
  // id only when it carries the uuid the id was claimed with.
  bool Takes(const JobStarted& started) const;
  // Rewrites the claim of all jobs after the jobs that came through it (see NoteJobsTaken).
  void NoteJobsTaken(const std::vector<JobEvent>& events, std::size_t from);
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
  // What listeners of this user killed outright left behind goes now, where this user may
  // list the folder (otherwise the backend sweeps it with the next job).
  bool gone = false;
  std::string listError;
  if (const UniqueFd listing = OpenListenerFolder(queue, false, true, gone, listError))
    SweepDeadListeners(listing.get(), state->uid, false);
  return std::unique_ptr<JobListener>(new JobListener(std::move(state)));
}

JobListener::~JobListener() {
  State& s = *state_;
  // Claims first, then the socket: a claim never outlives the socket it names.
  for (const auto& [jobId, uuid] : s.claimedJobs) {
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
  s.claimedJobs[jobId] = std::string(uuid);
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
  if ((!sessionOnly && secret.empty()) ||
      !WriteClaim(s.folder.get(), s.stem, s.UserClaimName(),
                  ClaimContent{0, "", secret, sessionOnly, s.served})) {
    return false;
  }
  s.allJobs = true;
  s.sessionOnly = sessionOnly;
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

// A job that came through the claim of all jobs marks the claim served: the next outside job
// goes to a listener that still waits for its first one, not to this one, which may be ending
// its run with the job it has. A job that came by the secret has spent it too: the claim gets a
// new one, so that whoever saw the old one (it travels in the job's options) can send nothing
// more with it.
void JobListener::State::NoteJobsTaken(const std::vector<JobEvent>& events, std::size_t from) {
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto* started = std::get_if<JobStarted>(&events[i]);
    if (started == nullptr || !allJobs)
      continue;
    const bool spent = started->route == quillet_protocol::ROUTE_SECRET;
    if (!spent && (served || started->route != quillet_protocol::ROUTE_USER))
      continue;
    std::string next = spent ? RandomHex(SECRET_BYTES) : secret;
    if ((!spent || !next.empty()) && WriteClaim(folder.get(), stem, UserClaimName(),
                                                ClaimContent{0, "", next, sessionOnly, true})) {
      secret = std::move(next);
      served = true;
    } else if (spent) {
      // No new secret: no claim of all jobs rather than one whose secret is out.
      unlinkat(folder.get(), UserClaimName().c_str(), 0);
      allJobs = false;
      secret.clear();
    }
  }
}

bool JobListener::State::Takes(const JobStarted& started) const {
  if (started.route != quillet_protocol::ROUTE_JOB)
    return true;
  const auto claim = claimedJobs.find(started.jobId);
  return claim != claimedJobs.end() && JobUuid(started.options) == claim->second;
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
    const std::size_t before = events.size();
    const bool parsed = c.parser.Feed(buffer.data(), static_cast<std::size_t>(n), events);
    // The header is in: the backend waits for the verdict before it sends the job's data.
    const auto started = std::find_if(
        events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
        [](const JobEvent& event) { return std::holds_alternative<JobStarted>(event); });
    if (started != events.end()) {
      const bool takes = Takes(std::get<JobStarted>(*started));
      const std::string_view verdict =
          takes ? quillet_protocol::JOB_STREAM_TAKE : quillet_protocol::JOB_STREAM_PASS;
      // A few bytes into an unused send buffer: a non-blocking send takes them whole.
      send(c.fd.get(), verdict.data(), verdict.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (!takes) {
        // Not this listener's job: nothing of it reaches the driver, and the backend goes on.
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
        epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
        connections.erase(it);
        return;
      }
    }
    if (!parsed) {
      End(it, false, events);
      return;
    }
    NoteJobsTaken(events, before);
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

}  // namespace quillet_printer
