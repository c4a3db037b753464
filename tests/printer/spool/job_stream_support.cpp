/*
 * Runs the backend as a child process and plays the listening side in the test's own thread, so a
 * test must keep pumping its listeners while the backend runs. RunBackend does this for a whole
 * job: it writes the input, starts a BackendProcess, and passes the listeners' events through
 * PumpConfirming into their EventLogs until the child ends. Tests that act in the middle of a job
 * combine BackendProcess with PumpUntil themselves. PrivateSpool has to exist first, as it makes
 * the listener folder and names it in the process's environment. ForeignListener puts a listener
 * under another user into a forked child that reports in text lines over a pipe.
 */
#include "job_stream_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quillet_test {

using namespace quillet_printer;

// Checks the order per job, so events of different jobs may interleave. A start must be the first
// event and come once, data and the finish need a start before them, and nothing may follow an
// end. Violations only set outOfOrder; the event is still counted.
void EventLog::Add(std::vector<JobEvent> events) {
  for (JobEvent& event : events) {
    ReceivedJob& job = jobs_[JobIdOf(event)];
    // Taken before this event is counted, so an end does not count as coming after itself.
    const bool ended = job.finished > 0 || job.broken > 0;
    if (auto* started = std::get_if<JobStarted>(&event)) {
      if (job.started > 0 || ended)
        job.outOfOrder = true;
      // The event was passed by value, so its header can be moved out; the job id has been read
      // already.
      job.header = std::move(*started);
      ++job.started;
    } else if (auto* data = std::get_if<JobData>(&event)) {
      if (job.started == 0 || ended)
        job.outOfOrder = true;
      job.data.append(data->bytes.begin(), data->bytes.end());
    } else if (std::holds_alternative<JobFinished>(event)) {
      if (job.started == 0 || ended)
        job.outOfOrder = true;
      ++job.finished;
    } else {
      // A break without a start is in order, as a stream can fail before its header is complete.
      if (ended)
        job.outOfOrder = true;
      ++job.broken;
    }
  }
}

const ReceivedJob* EventLog::Job(std::int32_t jobId) const {
  const auto it = jobs_.find(jobId);
  return it == jobs_.end() ? nullptr : &it->second;
}

bool EventLog::Ended(std::int32_t jobId) const {
  const ReceivedJob* job = Job(jobId);
  return job != nullptr && (job->finished > 0 || job->broken > 0);
}

// Accepts each finished job as a module would after handling it. The events are returned as well,
// so the caller can log them.
std::vector<JobEvent> PumpConfirming(JobListener& listener) {
  std::vector<JobEvent> events = listener.Pump();
  for (const JobEvent& event : events) {
    if (const auto* finished = std::get_if<JobFinished>(&event))
      listener.Confirm(finished->jobId, true, "");
  }
  return events;
}

// Returns false when nothing was ready within waitMs, and also when poll fails. With no listeners
// it just waits out the time.
bool PumpReady(const std::vector<Pumped>& listeners, int waitMs) {
  std::vector<pollfd> fds;
  for (const Pumped& p : listeners)
    fds.push_back({p.listener->fd(), POLLIN, 0});
  if (poll(fds.data(), fds.size(), waitMs) <= 0)
    return false;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    // Any event counts, not just POLLIN, so a hangup or an error reaches the listener too. fds and
    // listeners share their indexes.
    if (fds[i].revents != 0)
      listeners[i].log->Add(PumpConfirming(*listeners[i].listener));
  }
  return true;
}

void Drain(const std::vector<Pumped>& listeners) {
  // Ends with the first round that finds nothing ready; the limit stops the loop should a
  // descriptor stay ready for good.
  for (int round = 0; round < 10000 && PumpReady(listeners, 0); ++round) {
  }
}

bool PumpUntil(const std::vector<Pumped>& listeners, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the first pump, so one that holds already returns at once and
  // leaves waiting events unread.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    PumpReady(listeners, 20);
  }
  return true;
}

// The same size gives the same bytes on each call. A size under 9 cuts the header: 5 gives "%PDF-"
// and 0 an empty string.
std::string PdfBytes(std::size_t size) {
  const std::string head = "%PDF-1.7\n";
  std::string bytes = head.substr(0, std::min(size, head.size()));
  std::uint32_t state = 12345;
  while (bytes.size() < size) {
    // A linear congruential generator that relies on unsigned wrap-around at 2^32. The top byte is
    // used because the low bits of such a generator repeat after a few steps.
    state = state * 1103515245u + 12345u;
    bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string CurrentUserName() {
  const passwd* entry = getpwuid(geteuid());
  if (entry == nullptr)
    throw std::runtime_error("the test's user has no name");
  return entry->pw_name;
}

std::optional<uid_t> UidOf(const std::string& user) {
  const passwd* entry = getpwnam(user.c_str());
  if (entry == nullptr)
    return std::nullopt;
  return entry->pw_uid;
}

// The environment variable set here belongs to the whole process, so only one PrivateSpool can be
// in use at a time: a second replaces the first one's folder, and the destructor of either unsets
// it.
PrivateSpool::PrivateSpool(std::string queue) : queue_(std::move(queue)) {
  // Other users' listeners (the security tests) must reach the listener folder.
  chmod(dir_.path().c_str(), 0711);
  const std::string queueFolder = folder();
  // mkdir's mode is reduced by the umask (022 would turn 01733 into 01711), so chmod sets it again
  // in full. Others may then create sockets in the folder but not list it, and the sticky bit
  // keeps them from removing files that are not theirs.
  if (mkdir(queueFolder.c_str(), 01733) != 0 || chmod(queueFolder.c_str(), 01733) != 0) {
    throw std::runtime_error("cannot make " + queueFolder);
  }
  setenv("QUILLET_SPOOL_DIR", dir_.path().c_str(), 1);
}

PrivateSpool::~PrivateSpool() {
  unsetenv("QUILLET_SPOOL_DIR");
}

// A folder that cannot be opened gives an empty list, just as an empty one does. The names are
// sorted because readdir promises no order.
std::vector<std::string> PrivateSpool::Entries() const {
  std::vector<std::string> names;
  DIR* dir = opendir(folder().c_str());
  if (dir == nullptr)
    return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string PrivateSpool::WriteInput(const std::string& name, const std::string& content) const {
  return inputs_.Write(name, content);
}

namespace {

// Writes all of `text` to `fd` (the child's report pipe).
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  // write may take only a part of the text, so the rest is offered again; on an error the
  // remainder is dropped.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

// The child's side of ForeignListener; never returns.
[[noreturn]] void RunForeignListener(const std::string& queue, uid_t uid, gid_t gid,
                                     const std::vector<std::int32_t>& jobIds, bool allJobs,
                                     int stopRead, int report) {
  // Groups go first and the user last: once the process has given up root it may no longer change
  // its groups. Setting the real, effective and saved ids together leaves no way back.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    WriteAll(report, "E cannot change user\n");
    // _exit, because the forked child must not run the test process's exit handlers or flush its
    // copied output buffers.
    _exit(1);
  }
  {
    // The block ends the listener's life before the final _exit, which runs no destructors.
    std::string error;
    auto listener = JobListener::Open(queue, error);
    if (!listener) {
      WriteAll(report, "E " + error + "\n");
      _exit(1);
    }
    bool claimed = !allJobs || listener->ClaimAllJobs(true);
    // The claim stands before the &&, so the remaining ids are still claimed after one has failed.
    for (const std::int32_t id : jobIds)
      claimed = listener->ClaimJob(id, "") && claimed;
    if (!claimed) {
      WriteAll(report, "E cannot claim\n");
      _exit(1);
    }
    // The constructor in the parent waits for this line, which tells it that the claims are in
    // place.
    WriteAll(report, "R " + listener->socketName() + " " + listener->secret() + "\n");
    // The child gives up after 120 s even if nobody stops it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      // Nothing is written to the stop pipe: the parent closes its end, and poll reports the
      // hangup in revents though only POLLIN was asked for.
      pollfd fds[2] = {{stopRead, POLLIN, 0}, {listener->fd(), POLLIN, 0}};
      if (poll(fds, 2, 100) < 0)
        break;
      // Handled before the stop check below, so events that are ready in the same round as the
      // stop are still reported.
      if (fds[1].revents != 0) {
        for (const JobEvent& event : PumpConfirming(*listener)) {
          const std::string id = std::to_string(JobIdOf(event));
          if (const auto* started = std::get_if<JobStarted>(&event)) {
            WriteAll(report, "S " + id + " " + started->user + "\n");
          } else if (const auto* data = std::get_if<JobData>(&event)) {
            WriteAll(report, "D " + id + " " + std::to_string(data->bytes.size()) + "\n");
          } else if (std::holds_alternative<JobFinished>(event)) {
            WriteAll(report, "F " + id + "\n");
          } else {
            WriteAll(report, "B " + id + "\n");
          }
        }
      }
      if (fds[0].revents != 0)
        break;
    }
  }
  _exit(0);
}

// Reads from `fd` until EOF or 30 s, appending to `text`.
void ReadUntilEnd(int fd, std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
      return;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Returns once the child has reported or ended, or after 30 s; the caller then finds either the
// socket's name and secret or an error. If fork fails, pid_ is -1 and the report pipe has no
// writer left, so the read below ends at once and error_ is set.
ForeignListener::ForeignListener(const PrivateSpool& spool, uid_t uid, gid_t gid,
                                 const std::vector<std::int32_t>& jobIds, bool allJobs) {
  int stop[2], report[2];
  // Close-on-exec keeps the pipes out of backends started later; one that inherited the stop
  // pipe's write end would keep the child from noticing the stop.
  if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The child's own copy of the write end would keep the stop pipe open, and it would never see
    // the parent close it.
    close(stop[1]);
    close(report[0]);
    RunForeignListener(spool.queue(), uid, gid, jobIds, allJobs, stop[0], report[1]);
  }
  close(stop[0]);
  // With this copy closed, the end of the child is the end of the report pipe.
  close(report[1]);
  stopWrite_ = stop[1];
  reportRead_ = report[0];
  // The first line says whether the listener is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pending_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{reportRead_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    char buffer[256];
    const ssize_t n = read(reportRead_, buffer, sizeof buffer);
    if (n <= 0)
      break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = pending_.find('\n');
  const std::string line = end == std::string::npos ? pending_ : pending_.substr(0, end);
  // What came after the first line in the same read is kept for Stop.
  pending_ = end == std::string::npos ? "" : pending_.substr(end + 1);
  ready_ = line.rfind("R ", 0) == 0;
  // For "R sock 0a" the search from index 2 finds the blank at 6, which gives the name "sock" and
  // the secret "0a".
  if (ready_) {
    const std::size_t blank = line.find(' ', 2);
    socketName_ = line.substr(2, blank == std::string::npos ? std::string::npos : blank - 2);
    secret_ = blank == std::string::npos ? "" : line.substr(blank + 1);
  } else {
    error_ = line.empty() ? "the child said nothing" : line;
  }
}

ForeignListener::~ForeignListener() {
  Stop();
}

// Returns the child's event lines in order. A second call returns an empty list, so the destructor
// may follow an explicit Stop.
std::vector<std::string> ForeignListener::Stop() {
  std::vector<std::string> lines;
  if (pid_ < 0)
    return lines;
  close(stopWrite_);
  // Read to the end before waiting for the exit, as a child blocked on a full pipe would never get
  // there.
  ReadUntilEnd(reportRead_, pending_);
  close(reportRead_);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  std::istringstream text(pending_);
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

std::string BackendPath() {
  return TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/quillet-backend";
}

// The map holds one whole "NAME=value" entry per name, so later sources replace earlier ones:
// first the test's own environment, then the authentication, then extraEnvironment.
BackendProcess::BackendProcess(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& extraEnvironment, int stdinFd) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    env[entry.substr(0, entry.find('='))] = entry;
  }
  // cupsd names the user it authenticated by its peer credentials for the job (argv[2] names the
  // job's user): its uid (none for root), its name, and no password.
  if (arguments.size() >= 2) {
    if (const std::optional<uid_t> uid = UidOf(arguments[1])) {
      if (*uid != 0)
        env["AUTH_UID"] = "AUTH_UID=" + std::to_string(*uid);
      env["AUTH_USERNAME"] = "AUTH_USERNAME=" + arguments[1];
      env["AUTH_PASSWORD"] = "AUTH_PASSWORD=";
    }
  }
  for (const auto& entry : extraEnvironment) {
    // A bare "AUTH_UID" removes the variable, while "PRINTER=" sets it to an empty value.
    if (entry.find('=') == std::string::npos)
      env.erase(entry);
    else
      env[entry.substr(0, entry.find('='))] = entry;
  }
  std::vector<std::string> envStrings;
  for (auto& [name, entry] : env)
    envStrings.push_back(entry);
  // The pointers lead into envStrings, so they are taken only after it is complete; growing it
  // would move the strings.
  std::vector<char*> envp;
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  // cupsd gives the device URI as argv[0].
  std::vector<std::string> argStrings{"quillet:/"};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argStrings)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not inherit close-on-exec, so it survives the exec although
  // stdinFd itself is closed.
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Output goes to files, so the backend cannot block on a full pipe while the test is busy
  // pumping.
  const std::string out = outputs_.path() + "/out";
  const std::string err = outputs_.path() + "/err";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = BackendPath();
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error instead of setting errno. A throw here means no destructor runs,
  // and there is no child to end.
  if (rc != 0)
    throw std::runtime_error("cannot start " + program);
}

BackendProcess::~BackendProcess() {
  if (!ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool BackendProcess::Ended() {
  // waitpid may succeed only once. After that the pid can belong to another process, so ended_
  // guards the later kill and waitpid calls.
  if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_)
    ended_ = true;
  return ended_;
}

void BackendProcess::Signal(int signal) {
  if (!ended_)
    kill(pid_, signal);
}

// Does not pump, so listeners have to be served before the call. A backend still running after 60
// s is killed and shows up as signal 9 in the result.
ChildResult BackendProcess::Finish() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!Ended()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    ended_ = true;
  }
  ChildResult result;
  if (WIFEXITED(status_))
    result.exitStatus = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_))
    result.signal = WTERMSIG(status_);
  // Read only now that the process has ended and its output is complete.
  std::ifstream out(outputs_.path() + "/out", std::ios::binary);
  std::ifstream err(outputs_.path() + "/err", std::ios::binary);
  std::stringstream outText, errText;
  outText << out.rdbuf();
  errText << err.rdbuf();
  result.out = outText.str();
  result.err = errText.str();
  return result;
}

ChildResult RunBackend(const PrivateSpool& spool, const std::vector<std::string>& arguments,
                       const std::string& input, bool asFileArgument,
                       const std::vector<Pumped>& listeners,
                       const std::vector<std::string>& extraEnvironment) {
  const std::string inputPath = spool.WriteInput("job-input", input);
  std::vector<std::string> args = arguments;
  int stdinFd = -1;
  if (asFileArgument) {
    args.push_back(inputPath);
  } else {
    stdinFd = open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
  }
  std::vector<std::string> env{"PRINTER=" + spool.queue(), "QUILLET_SPOOL_DIR=" + spool.root()};
  // Appended last, so that a case can replace PRINTER or the spool folder.
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  BackendProcess backend(args, env, stdinFd);
  if (stdinFd >= 0)
    close(stdinFd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!backend.Ended() && std::chrono::steady_clock::now() < deadline) {
    // With no listener there is nothing to poll, so the loop just sleeps between its looks at the
    // process.
    if (listeners.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      PumpReady(listeners, 5);
    }
  }
  // Whatever the backend left behind (a closed stream) is ready now.
  Drain(listeners);
  return backend.Finish();
}

}  // namespace quillet_test
