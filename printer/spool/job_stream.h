// The job stream between the CUPS backend and the driver plugin in a module process: how a job
// finds the one module it belongs to, and how the module tells the backend the job's fate.
//
// The spool folder and the names in it are in protocol/job_stream_spool.h, the wire format in
// protocol/job_stream_wire.h. Here: spool_folder.* (opening the folder, claim files),
// job_listener.cpp (JobListener) and job_sender.cpp (SendJobStream). Listener folder:
// $QUILLET_SPOOL_DIR/<queue>/ of the printer's queue, which the backends of its pool's member
// queues deliver to as well (protocol/printer_pool.h), holding
//   <stem>.sock                 the listener's Unix stream socket, mode 0600
//   job-<N>.<stem>.claim        job N with job-uuid U goes to this listener (ClaimJob; the claim
//                               names U): what BatchConvert prints
//   user-<uid>.<stem>.claim     jobs of user <uid> go to this listener (ClaimAllJobs; the claim
//                               holds the listener's fresh random secret)
//   member-<n>.lock             the installer's lock file of pool member n (not a claim)
//
// Who printed. CUPS vouches for the job's user: the printer's queues (main and members) have the
// operation policy "authenticated", under which cupsd authenticates a client of its local socket
// by the socket's peer credentials before it takes a job (so `lp -U someone` is "Unauthorized"),
// and then gives the backend the user it authenticated in AUTH_UID and AUTH_USERNAME. The
// backend takes that user as the job's owner only when it is the user CUPS names (argv[2]); a
// job without them (a queue under another policy, a client authenticated by password over the
// network, which gives AUTH_USERNAME alone) goes to no listener and fails with that reason.
// Whatever route a job takes, it goes only to a claim of its owner (a claim file owned by the
// owner or root, named with the owner's uid) whose listener runs as the owner (SO_PEERCRED).
//
// Routing. Among the owner's claims, the backend (root) offers the job in this order, and the
// first listener that takes it has it:
//   1. "job": claims of the job's id; the listener takes the job only when the uuid it claimed
//      is the job's job-uuid among the job's options (a job id that CUPS reuses, e.g. after a
//      restart, has another uuid and is never taken for the claimed one), and passes it
//      otherwise. The listener reads the uuid, with libcups: the backend does not load libcups
//      for it (loading libcups is most of a backend's start).
//   2. "secret": a job carrying the option quillet-job-secret=S goes to the owner's claim holding
//      S; a secret matching no such claim routes nowhere (never on to 3). S is a routing token
//      between one user's own conversions, never a proof: it travels in the job's options, which
//      CUPS puts on its filters' and backend's command lines and shows among the job's
//      attributes, so it grants nothing to whoever sees it (another user's job or claim never
//      matches). The first job that comes by S spends it all the same (the claim gets a new
//      secret). The driver writes S, with the media of the conversion's sheet, into a preset of
//      the queue in the user's lpoptions ("QUEUE/quillet-<run>-<random>",
//      printer/driver/launch_destination.h; only where no other user can read the file) and
//      names it in the module's environment (QUILLET_PRINT_DESTINATION); every command the
//      module launches prints to it (PRINTER and LPDEST, `lp -d`), so that `lp`, `lpr`, mailcap
//      applications and anything printing through libcups send S, and no command line of ours
//      carries it. The secret itself is in the environment too (QUILLET_JOB_SECRET, which other
//      users cannot read): the shell adapter takes it out at a launch that prints to the preset,
//      so that the listener knows its own conversion's job carries it. A preset is used for one
//      conversion: it goes when its claim or session ends, and with the printer restore at the
//      module's exit.
//   3. "user": a job with no secret goes to the owner's claims of all jobs: first the explicit
//      claims (method 30), then the claims that a printer session makes by itself (method 27;
//      BatchConvert drops its session's claim); within each, the claims through which no job has
//      come yet first (a listener marks its claim served with its first job, so that sixteen
//      waiting modules take one job each, however long each takes to end its run), then newest
//      first. These are the jobs that other programs print (ExternalProcessToPrint, None). A
//      listener whose own job carries the secret (its secret left the environment) refuses
//      "user" jobs: they are another program's, not its conversion's.
// A claim counts only when it is a regular file (not a symlink) owned by the listener's user or
// by root; its socket only when it is a socket (not a symlink) owned by that user, and the
// process listening on it runs as that user (SO_PEERCRED). A claim whose socket refuses
// connections is stale: the backend removes it. A listener killed outright leaves its socket
// (and claims) behind: every job the backend sends, and every new listener that may list the
// folder, sweeps away each socket older than a few seconds that refuses connections, with every
// claim of its stem (SweepDeadListeners). The listener accepts connections only from root or its
// own user.
//
// Offer. The backend sends the job's header alone first; the listener answers at once whether it
// takes the job (TAKE) or passes it (PASS, see the wire format). A listener that passes, or that
// closes without answering (one that is going away), leaves the job to the next claim.
// Confirmation. The listener replies to the backend only once the driver says the job's output
// is written (Confirm): "OK", or "FAILED <reason>"; the backend reports success to CUPS only on
// "OK", so CUPS and the module agree on every job.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/job_stream_spool.h"
#include "protocol/job_stream_wire.h"

namespace quillet_printer {

using quillet_protocol::JOB_STREAM_ACK;
using quillet_protocol::JOB_STREAM_MAGIC;
using quillet_protocol::JobBroken;
using quillet_protocol::JobData;
using quillet_protocol::JobEvent;
using quillet_protocol::JobFinished;
using quillet_protocol::JobIdOf;
using quillet_protocol::JobStarted;
using quillet_protocol::MAX_CHUNK_BYTES;
using quillet_protocol::MAX_FIELD_BYTES;

// The spool folder of this process's environment ($QUILLET_SPOOL_DIR or the default).
std::string SpoolDirectory();

// Whether `queue` can name a folder of the spool directory (see IsQueueFolderName).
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

  // Has job `jobId` of job-uuid `uuid` delivered here; the claim goes when the job's stream
  // ends. False when the claim file cannot be written (or the id is not positive).
  bool ClaimJob(std::int32_t jobId, std::string_view uuid);

  // Drops the claim of job `jobId` (for a job that will never stream, e.g. a failed submission).
  void ReleaseJob(std::int32_t jobId);

  // With true, has the jobs that carry this listener's secret, and the jobs of this process's
  // user that carry no secret and no listener claimed by id, delivered here (renewing the claim
  // makes it the newest, with a new secret); with false, drops that claim. With `sessionOnly`,
  // the claim has no secret and takes outside jobs only after every other claim of the user.
  bool ClaimAllJobs(bool on, bool sessionOnly = false);
  // The secret of the claim of all jobs; empty while there is none.
  const std::string& secret() const;

  // Replies to the backend of a job whose stream has finished (JobFinished) or that the driver
  // refuses (after JobStarted): "OK" when `written`, else "FAILED <reason>"; then closes the
  // stream. A job not waiting for its reply is ignored.
  void Confirm(std::int32_t jobId, bool written, std::string_view reason);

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
  std::string options;  // CUPS's option string (the listener reads the job-uuid there)
  std::string secret;   // its quillet-job-secret option; empty: none
  // The local user that CUPS authenticated as the job's submitter (see the routing above);
  // none: CUPS vouches for nobody, and the job goes to no listener.
  std::optional<uid_t> ownerUid;
};

enum class SendOutcome {
  Delivered,   // the listener confirmed that the job's output is written
  NoListener,  // no listener claims this job
  NotWritten,  // the listener took the job but could not write its output, or refused it
  Cancelled,   // cancelFd became readable: the stream was closed without its end marker
  Failed,      // reading the input, or the stream, failed (also closed without its end marker)
};

struct SendControl {
  std::string_view alreadyRead;  // bytes of the input already taken from inputFd, sent first
  int cancelFd = -1;             // when readable, the send stops (e.g. a signalfd); -1: none
};

// Finds the listener for the job, streams `control.alreadyRead` and then inputFd to its end, and
// waits for the listener's reply. `error` says why when the outcome is not Delivered.
SendOutcome SendJobStream(std::string_view queue, const JobHeader& header, int inputFd,
                          const SendControl& control, std::string& error);

// SendJobStream without prefix or cancellation; true when delivered.
bool SendJob(std::string_view queue, const JobHeader& header, int inputFd, std::string& error);

}  // namespace quillet_printer
