// The job stream between the CUPS backend and the driver plugin in a module process.
//
// Listener folder: $QUILLET_SPOOL_DIR/<queue>/ (QUILLET_SPOOL_DIR defaults to
// /var/spool/quillet). The folder is meant to be root-owned, mode 1733: everyone may create
// entries, nobody but root may list them, and only an entry's owner may remove or replace it.
// Every name in it carries a listener's stem "<uid>-<pid>-<16 hex digits>" (the hex part is
// random, so another user can neither guess nor squat a listener's names):
//   <stem>.sock                 the listener's Unix stream socket, mode 0600
//   job-<N>.<stem>.claim        empty file: job N goes to this listener (ClaimJob)
//   user-<uid>.<stem>.claim     empty file: jobs of user <uid> that nobody claimed by id go to
//                               this listener (ClaimAllJobs); the newest (mtime) claim wins
//
// The backend (root) lists the folder and tries, in order: the claims of its job id, newest
// first, then the all-jobs claims of the job's user, newest first. A claim counts only when it
// is a regular file (not a symlink) owned by the job's user or by root; its socket only when it
// is a socket (not a symlink) owned by the job's user, and the process listening on it runs as
// the job's user (SO_PEERCRED). A claim whose socket refuses connections is stale: the backend
// removes it. The listener accepts connections only from root or its own user.
//
// Wire format, backend to listener (all integers 4-byte big-endian unsigned):
//   "QUILLET-JOB 1\n"                           magic line with the protocol version
//   4 fields, each: length, then that many bytes
//     job id (decimal ASCII, 1..2147483647; at most 10 bytes), user name, title, options (the
//     option string CUPS gave the backend); user, title and options at most MAX_FIELD_BYTES
//   chunks, each: length (1..MAX_CHUNK_BYTES), then that many bytes of the PDF
//   end marker: a chunk length of 0
// Listener to backend, once the end marker has arrived: "OK\n" (the backend reports success
// only after it), then the listener closes. A stream that closes, or breaks the format, before
// its end marker is a broken job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet_printer {

inline constexpr std::string_view JOB_STREAM_MAGIC = "QUILLET-JOB 1\n";
inline constexpr std::string_view JOB_STREAM_ACK = "OK\n";
inline constexpr std::size_t MAX_CHUNK_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_FIELD_BYTES = 1024 * 1024;
inline constexpr std::string_view DEFAULT_SPOOL_DIR = "/var/spool/quillet";

// A job stream began: its header arrived whole.
struct JobStarted {
  std::int32_t jobId = 0;
  std::string user;
  std::string title;
  std::string options;
};
// The next bytes of a job's PDF, in order.
struct JobData {
  std::int32_t jobId = 0;
  std::vector<std::uint8_t> bytes;
};
// The end marker arrived: the job's PDF is complete.
struct JobFinished {
  std::int32_t jobId = 0;
};
// The stream ended without its end marker (the job was cancelled, or its backend died). It may
// come without JobStarted when the stream broke inside the header after the job id.
struct JobBroken {
  std::int32_t jobId = 0;
};
using JobEvent = std::variant<JobStarted, JobData, JobFinished, JobBroken>;

// The job id an event is about.
std::int32_t JobIdOf(const JobEvent& event);

// $QUILLET_SPOOL_DIR, or DEFAULT_SPOOL_DIR when it is unset or empty.
std::string SpoolDirectory();

// Whether `queue` can name a folder of the spool directory (not empty, no '/', not "." or "..").
bool IsValidQueueName(std::string_view queue);

// The receiving end, for the driver plugin: used on one thread, never blocks.
class JobListener {
 public:
  // Creates the socket and its folder entry in the queue's listener folder (creating that folder
  // with mode 1733 when it is missing). Null with `error` set when that fails.
  static std::unique_ptr<JobListener> Open(std::string_view queue, std::string& error);

  // Closes every stream (their jobs get no further event) and removes the socket and claims.
  ~JobListener();
  JobListener(const JobListener&) = delete;
  JobListener& operator=(const JobListener&) = delete;

  // Has job `jobId` delivered here; the claim goes when the job's stream ends. False when the
  // claim file cannot be written (or the id is not positive).
  bool ClaimJob(std::int32_t jobId);

  // Drops the claim of job `jobId` (for a job that will never stream, e.g. a failed submission).
  void ReleaseJob(std::int32_t jobId);

  // With true, has every job of this process's user that no listener claimed by id delivered
  // here (renewing the claim makes it the newest); with false, drops that claim.
  bool ClaimAllJobs(bool on);

  // The one descriptor to watch: readable (level-triggered) while Pump has work.
  int fd() const;

  // Accepts connections and reads whatever is ready, without blocking; the events in order.
  // A busy stream is read in bounded portions: fd() stays readable while more is waiting.
  std::vector<JobEvent> Pump();

  // The socket's name inside the listener folder, and its full path.
  const std::string& socketName() const;
  const std::string& socketPath() const;

 private:
  struct State;
  explicit JobListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What the backend knows about a job.
struct JobHeader {
  std::int32_t jobId = 0;
  std::string user;  // the job's user name, as CUPS gives it
  std::string title;
  std::string options;  // CUPS's option string
};

enum class SendOutcome {
  Delivered,   // the listener confirmed the whole stream
  NoListener,  // no listener of the job's user claims this job
  Cancelled,   // cancelFd became readable: the stream was closed without its end marker
  Failed,      // reading the input, or the stream, failed (also closed without its end marker)
};

struct SendControl {
  std::string_view alreadyRead;  // bytes of the input already taken from inputFd, sent first
  int cancelFd = -1;             // when readable, the send stops (e.g. a signalfd); -1: none
};

// Finds the listener for the job, streams `control.alreadyRead` and then inputFd to its end, and
// waits for the confirmation. `error` says why when the outcome is not Delivered.
SendOutcome SendJobStream(std::string_view queue, const JobHeader& header, int inputFd,
                          const SendControl& control, std::string& error);

// SendJobStream without prefix or cancellation; true when delivered.
bool SendJob(std::string_view queue, const JobHeader& header, int inputFd, std::string& error);

}  // namespace quillet_printer
