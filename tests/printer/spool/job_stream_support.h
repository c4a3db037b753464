// Helpers for the job stream tests: a private spool folder, pumping listeners with bounded waits,
// what each job delivered, and the backend run as cupsd runs it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spool/job_stream.h"
#include "support/child_process.h"

namespace quillet_test {

// What one listener received for one job.
struct ReceivedJob {
  quillet_printer::JobStarted header;
  std::string data;
  int started = 0;          // number of Started events
  int finished = 0;         // number of Finished events
  int broken = 0;           // number of Broken events
  bool outOfOrder = false;  // an event came before Started or after the end
};

// Every event one listener produced, by job.
class EventLog {
 public:
  void Add(std::vector<quillet_printer::JobEvent> events);
  // The job's record, or null when no event named it.
  const ReceivedJob* Job(std::int32_t jobId) const;
  bool Ended(std::int32_t jobId) const;
  bool empty() const { return jobs_.empty(); }
  std::size_t size() const { return jobs_.size(); }

 private:
  std::map<std::int32_t, ReceivedJob> jobs_;
};

// One listener and its log.
struct Pumped {
  quillet_printer::JobListener* listener;
  EventLog* log;
};

// Pumps the listener once, replying to the backend of every job that finished as a driver whose
// output is written does.
std::vector<quillet_printer::JobEvent> PumpConfirming(quillet_printer::JobListener& listener);

// Pumps the listeners until `done` holds or 30 s have passed; returns `done()`.
bool PumpUntil(const std::vector<Pumped>& listeners, const std::function<bool()>& done);

// Pumps once whatever is ready now, waiting at most `waitMs` for something to be; false when
// nothing was.
bool PumpReady(const std::vector<Pumped>& listeners, int waitMs);

// Pumps until no listener has anything ready (bounded).
void Drain(const std::vector<Pumped>& listeners);

// `size` bytes that begin as a PDF does ("%PDF-1.7\n", cut short for small sizes) and go on
// with every byte value, so that the stream must be binary-safe.
std::string PdfBytes(std::size_t size);

// The name of the user running the tests.
std::string CurrentUserName();
// The uid of the user named so, as CUPS gives it for a job it authenticated; none for a name the
// system does not know.
std::optional<uid_t> UidOf(const std::string& user);

// A spool folder of its own ($QUILLET_SPOOL_DIR points at it while the object lives) with the
// queue's listener folder in it, set up as the installer does: traversable root, mode 1733.
class PrivateSpool {
 public:
  explicit PrivateSpool(std::string queue = "Corvane_PDF_Printer");
  ~PrivateSpool();
  const std::string& root() const { return dir_.path(); }
  const std::string& queue() const { return queue_; }
  std::string folder() const { return dir_.path() + "/" + queue_; }
  // The names in the listener folder, sorted.
  std::vector<std::string> Entries() const;
  // Writes `content` to a file of its own; returns its path.
  std::string WriteInput(const std::string& name, const std::string& content) const;

 private:
  TempDir dir_;
  TempDir inputs_;
  std::string queue_;
};

// The backend started as cupsd starts it: argv, PRINTER and QUILLET_SPOOL_DIR in the
// environment, and AUTH_UID (but for root), AUTH_USERNAME and an empty AUTH_PASSWORD of the
// job's user, as cupsd gives them for a job whose user it authenticated by the peer credentials
// of its local socket (an entry "NAME" of `extraEnvironment` without '=' takes NAME
// out); stdin from `stdinFd` (or /dev/null when -1).
class BackendProcess {
 public:
  BackendProcess(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment, int stdinFd);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;
  // Whether it has ended (reaps it).
  bool Ended();
  void Signal(int signal);
  // Waits at most 60 s for its end (then kills it) and returns what it did.
  ChildResult Finish();

 private:
  TempDir outputs_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// A listener in a child process that runs as another user (root only: it drops to `uid`). It
// claims `jobIds` and, with `allJobs`, every job of its user.
class ForeignListener {
 public:
  ForeignListener(const PrivateSpool& spool, uid_t uid, gid_t gid,
                  const std::vector<std::int32_t>& jobIds, bool allJobs);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  // Whether the child got its listener going; else `error()` says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& socketName() const { return socketName_; }
  // The secret of its claim of all jobs, as it was when it got going ("" without that claim).
  const std::string& secret() const { return secret_; }
  // Stops the child and returns what it received, one line per event: "S <id> <user>",
  // "D <id> <bytes>", "F <id>", "B <id>".
  std::vector<std::string> Stop();

 private:
  pid_t pid_ = -1;
  int stopWrite_ = -1;
  int reportRead_ = -1;
  bool ready_ = false;
  std::string error_;
  std::string socketName_;
  std::string secret_;
  std::string pending_;  // report text read ahead of the ready line
};

// The path of the built backend.
std::string BackendPath();

// Runs the backend with stdin from a file holding `input` (or with a 6th argument naming it when
// `asFileArgument`), pumping the listeners until it has ended.
ChildResult RunBackend(const PrivateSpool& spool, const std::vector<std::string>& arguments,
                       const std::string& input, bool asFileArgument,
                       const std::vector<Pumped>& listeners,
                       const std::vector<std::string>& extraEnvironment = {});

}  // namespace quillet_test
