// The CUPS backend, run as cupsd runs it (argv, PRINTER and QUILLET_SPOOL_DIR, the user CUPS
// authenticated in AUTH_UID and AUTH_USERNAME, the PDF on stdin or in a file), against a listener
// in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "job_stream_support.h"
#include "spool/job_stream.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using namespace quillet_printer;

// The backend's arguments for job `jobId` of the test's user.
std::vector<std::string> JobArguments(std::int32_t jobId, const std::string& title = "Title",
                                      const std::string& options = "media=A4 job-uuid=urn:x") {
  // The order is that of a CUPS backend: job id, user, title, copies, options. These five make the
  // backend read stdin; RunBackend appends the file's path as the sixth when a case asks for it.
  return {std::to_string(jobId), CurrentUserName(), title, "1", options};
}

// The name of the user `uid` ("" when there is none).
std::string NameOf(uid_t uid) {
  // getpwuid returns a pointer into storage that a later call may overwrite, so the name is copied
  // out at once.
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "";
}

// A listener on the spool's queue that takes all of the test user's jobs.
std::unique_ptr<JobListener> AllJobsListener(const PrivateSpool& spool) {
  // Uses EXPECT because ASSERT works only in functions that return void. After a failed Open the
  // caller gets null, with the failure already recorded.
  std::string error;
  auto listener = JobListener::Open(spool.queue(), error);
  EXPECT_NE(listener, nullptr) << error;
  if (listener != nullptr) {
    EXPECT_TRUE(listener->ClaimAllJobs(true));
  }
  return listener;
}

TEST(Backend, WithoutArgumentsPrintsTheDeviceDiscoveryLine) {
  // Neither a spool nor a job is set up here: discovery has to work without them.
  const ChildResult result = RunChild(BackendPath(), {});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "direct quillet:/ \"Quillet PDF\" \"Quillet PDF printer\"\n");
}

TEST(Backend, WrongArgumentCountFailsWithUsage) {
  // A job has five arguments, or six with a file. The lists have one, four and seven, so both
  // sides of the permitted range are tried.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"1"}, {"1", "u", "t", "1"}, {"1", "u", "t", "1", "", "f", "x"}}) {
    const ChildResult result = RunChild(BackendPath(), arguments);
    EXPECT_EQ(result.exitStatus, 1) << arguments.size() << " arguments";
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
  }
}

// size counts the bytes of the whole generated PDF, signature included; asFileArgument chooses
// between the sixth argument and stdin.
struct DeliveryCase {
  const char* name;
  std::size_t size;
  bool asFileArgument;
};

using quillet_test::PrintTo;

class BackendDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// The quotes in the title and the blank between the options check that the header carries both
// unaltered.
TEST_P(BackendDelivery, StreamsTheWholePdfWithTheJobsHeader) {
  const DeliveryCase& c = GetParam();
  PrivateSpool spool;
  auto listener = AllJobsListener(spool);
  EventLog log;
  const std::string pdf = PdfBytes(c.size);

  // The listener lives in this thread, so RunBackend has to pump it while the backend runs; the
  // log is complete when it returns.
  const ChildResult result =
      RunBackend(spool, JobArguments(77, "My \"report\"", "media=A4 sides=two-sided-long-edge"),
                 pdf, c.asFileArgument, {{listener.get(), &log}});

  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // cupsd reads the level of a backend's message from such a prefix on stderr, so a delivered job
  // must show INFO and no ERROR.
  EXPECT_NE(result.err.find("INFO: "), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("ERROR: "), std::string::npos) << result.err;
  const ReceivedJob* job = log.Job(77);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->header.user, CurrentUserName());
  EXPECT_EQ(job->header.title, "My \"report\"");
  EXPECT_EQ(job->header.options, "media=A4 sides=two-sided-long-edge");
  // The sizes are compared first because a difference then prints as two numbers. The contents are
  // compared with EXPECT_TRUE, as EXPECT_EQ would print both strings, up to 3 MiB each.
  EXPECT_EQ(job->data.size(), pdf.size());
  EXPECT_TRUE(job->data == pdf) << "the PDF arrived changed";
  // Exactly one end, and a good one: a second finish or a break after it would show in these
  // counts or in outOfOrder.
  EXPECT_EQ(job->finished, 1);
  EXPECT_EQ(job->broken, 0);
  EXPECT_FALSE(job->outOfOrder);
}

// The sizes sit on the edges: 5 bytes are just "%PDF-", 6 add the first byte after it, 65536 fill
// one chunk and 65537 spill one byte into a second. 3 MiB make 48 chunks of 64 KiB, so a stream of
// many chunks is covered on both input paths.
INSTANTIATE_TEST_SUITE_P(Sizes, BackendDelivery,
                         ::testing::Values(DeliveryCase{"SignatureOnlyOnStdin", 5, false},
                                           DeliveryCase{"SignatureAndOneByteOnStdin", 6, false},
                                           DeliveryCase{"ExactlyOneChunkOnStdin", 64 * 1024, false},
                                           DeliveryCase{"OneOverAChunkInAFile", 64 * 1024 + 1,
                                                        true},
                                           DeliveryCase{"ThreeMiBOnStdin", 3 * 1024 * 1024, false},
                                           DeliveryCase{"ThreeMiBInAFile", 3 * 1024 * 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NotPdfCase {
  const char* name;
  std::string input;
};

class BackendNotPdf : public ::testing::TestWithParam<NotPdfCase> {};

// EventLog makes an entry for a job at its first event, even a bare start, so the empty log shows
// that the data was judged before the header went out.
TEST_P(BackendNotPdf, CancelsTheJobAndDeliversNothing) {
  PrivateSpool spool;
  auto listener = AllJobsListener(spool);
  EventLog log;
  const ChildResult result =
      RunBackend(spool, JobArguments(5), GetParam().input, false, {{listener.get(), &log}});
  EXPECT_EQ(result.exitStatus, 5) << result.err;  // CUPS_BACKEND_CANCEL
  EXPECT_NE(result.err.find("ERROR: The job's data is not a PDF"), std::string::npos) << result.err;
  EXPECT_TRUE(log.empty()) << "something reached the listener";
}

// Each input lacks "%PDF-" at offset 0. "%PDF" is one byte short, the leading blank moves the
// signature to offset 1, and the printer control bytes move it to offset 9 (ESC and the eight
// characters "%-12345X"). A signature further in therefore does not count, nor does one in lower
// case.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BackendNotPdf,
    ::testing::Values(NotPdfCase{"Empty", ""}, NotPdfCase{"SignatureCutShort", "%PDF"},
                      NotPdfCase{"PlainText", "Hello, printer\n"},
                      NotPdfCase{"PostScript", "%!PS-Adobe-3.0\n"},
                      NotPdfCase{"LeadingBlank", " %PDF-1.7\n"},
                      NotPdfCase{"LowerCase", "%pdf-1.7\n"},
                      NotPdfCase{"PrinterControlBytes", "\x1b%-12345X%PDF-1.7\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A member of the printer's pool has its own queue name (PRINTER) and names the printer in its
// device URI: its jobs go to the printer's listener folder, the one the modules listen in.
TEST(Backend, AJobOfAPoolMemberReachesTheListenerOfThePrintersFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    int exitStatus;
  };
  // A case's PRINTER replaces the one RunBackend sets from the spool, because the later entry
  // wins. "%2E%2E" decodes to "..", which would lead out of the spool folder, and "%2" is an
  // escape cut short; both have to fail the job instead of falling back to the queue's own folder.
  const Case cases[] = {
      {"member", {"PRINTER=Corvane_PDF_Printer-3", "DEVICE_URI=quillet:/Corvane_PDF_Printer"}, 0},
      {"own folder", {"DEVICE_URI=quillet:/"}, 0},
      {"pool in another folder",
       {"PRINTER=Corvane_PDF_Printer-3", "DEVICE_URI=quillet:/Other_Printer"},
       1},
      {"no pool and a member's name", {"PRINTER=Corvane_PDF_Printer-3", "DEVICE_URI=quillet:/"}, 1},
      {"a pool that names no folder", {"DEVICE_URI=quillet:/%2E%2E"}, 1},
      {"a broken encoding", {"DEVICE_URI=quillet:/Corvane%2"}, 1},
      {"another scheme", {"DEVICE_URI=ipp://localhost/printers/Corvane_PDF_Printer"}, 1},
  };
  for (const Case& c : cases) {
    // A new spool and log for each case, as the job id 41 is the same in all of them.
    PrivateSpool spool;
    auto listener = AllJobsListener(spool);
    EventLog log;
    const ChildResult result = RunBackend(spool, JobArguments(41), PdfBytes(100), false,
                                          {{listener.get(), &log}}, c.environment);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name << ": " << result.err;
    // Ties the two results together: the job arrives exactly when the backend reports success, so
    // neither a silent loss nor a delivery reported as failed passes.
    EXPECT_EQ(log.Job(41) != nullptr, c.exitStatus == 0) << c.name;
  }
}

TEST(Backend, NoListenerFailsTheJobWithAClearMessage) {
  PrivateSpool spool;
  // The listener folder exists but is empty, so the failure comes from the missing listener and
  // not from a missing folder.
  const ChildResult result = RunBackend(spool, JobArguments(6), PdfBytes(100), false, {});
  EXPECT_EQ(result.exitStatus, 1) << result.err;  // CUPS_BACKEND_FAILED
  EXPECT_NE(result.err.find("ERROR: No Quillet module is waiting for this job"), std::string::npos)
      << result.err;
}

// The job's uuid and secret among the options CUPS gives the backend route it: a job that reuses
// a claimed id under another uuid never reaches that claim (its listener passes it on), and one
// that carries a secret nobody holds reaches nobody. The backend reads the options with libcups
// only when they name the secret option; named only in a value, it is no secret.
TEST(Backend, RoutesByTheUuidAndSecretAmongTheJobsOptions) {
  // Two listeners of the same user wait on one queue: batch claims a single job by id and uuid,
  // launched claims all of the user's jobs and has the secret. Every case sends job 629, so only
  // the options decide who gets it.
  PrivateSpool spool;
  std::string error;
  auto batch = JobListener::Open(spool.queue(), error);
  auto launched = JobListener::Open(spool.queue(), error);
  ASSERT_NE(batch, nullptr);
  ASSERT_NE(launched, nullptr);
  ASSERT_TRUE(launched->ClaimAllJobs(true));
  struct RouteCase {
    const char* what;
    std::string options;
    int receiver;  // 0 batch, 1 launched, -1 nobody
  };
  // Copied before any job has run. The copy holds good for the first case that uses it; from then
  // on the current secret has to be asked of the listener again.
  const std::string secret = launched->secret();
  // The order of the cases matters: the one with the copied secret has to come before the one with
  // $SECRET, which needs the secret that follows it.
  for (const RouteCase& c :
       {RouteCase{"its own uuid", "job-uuid=urn:uuid:own", 0},
        // Never the batch run's: an outside job of the user, for the claim of all its jobs.
        RouteCase{"a reused id, another uuid", "job-uuid=urn:uuid:other", 1},
        RouteCase{"the secret", "job-uuid=urn:uuid:x quillet-job-secret=" + secret, 1},
        RouteCase{"a wrong secret", "job-uuid=urn:uuid:x quillet-job-secret=00", -1},
        RouteCase{"the secret's name as a value", "job-uuid=urn:uuid:x note=quillet-job-secret", 1},
        // The first job that came by the secret spent it: the listener's new one ($SECRET).
        RouteCase{"a quoted secret", "job-uuid=urn:uuid:x quillet-job-secret='$SECRET'", 1},
        RouteCase{"its own uuid, quoted", "job-uuid='urn:uuid:own'", 0}}) {
    SCOPED_TRACE(c.what);
    std::string options = c.options;
    // Filled in here and not in the table, since the table is built before the loop and would hold
    // the spent secret. 7 is the length of "$SECRET".
    if (const std::size_t at = options.find("$SECRET"); at != std::string::npos)
      options.replace(at, 7, launched->secret());
    // Claimed anew for each case and released at its end, so each starts from the same claims
    // whether or not the last job used this one up.
    ASSERT_TRUE(batch->ClaimJob(629, "urn:uuid:own"));
    // New logs each time: with the id repeated, an earlier case's job would otherwise count as
    // this one's.
    EventLog batchLog, launchedLog;
    const ChildResult result =
        RunBackend(spool, JobArguments(629, "T", options), PdfBytes(100), false,
                   {{batch.get(), &batchLog}, {launched.get(), &launchedLog}});
    const bool toBatch = batchLog.Job(629) != nullptr;
    const bool toLaunched = launchedLog.Job(629) != nullptr;
    // Both listeners are checked in each case, so a job delivered to the two of them fails as well
    // as one delivered to the wrong one.
    EXPECT_EQ(toBatch, c.receiver == 0);
    EXPECT_EQ(toLaunched, c.receiver == 1);
    if (c.receiver == -1) {
      EXPECT_EQ(result.exitStatus, 1) << result.err;
      EXPECT_NE(result.err.find("No Quillet module is waiting"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.exitStatus, 0) << result.err;
    }
    batch->ReleaseJob(629);
  }
}

// In environment, "NAME=value" sets a variable and a bare "NAME" removes it, both after
// BackendProcess has filled in the user's authentication.
struct BadJobCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string expected;  // in the ERROR line
};

class BackendBadJob : public ::testing::TestWithParam<BadJobCase> {};

// The listener claims all of the user's jobs, so nothing but the backend's own refusal can keep
// the log empty.
TEST_P(BackendBadJob, FailsWithAnErrorLine) {
  PrivateSpool spool;
  auto listener = AllJobsListener(spool);
  EventLog log;
  const ChildResult result = RunBackend(spool, GetParam().arguments, PdfBytes(100), false,
                                        {{listener.get(), &log}}, GetParam().environment);
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("ERROR: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(GetParam().expected), std::string::npos) << result.err;
  EXPECT_TRUE(log.empty());
}

// BackendProcess adds a local user's authentication by itself, so these cases take it away or
// contradict it. "AUTH_UID" alone removes the uid, "PRINTER=" leaves the variable set but empty,
// and AUTH_PASSWORD=secret replaces the empty password. The user that does not exist needs no
// changes, since no authentication is added for a name the system does not know. 3999999999 fits
// an unsigned 32-bit uid but not a signed one, so it also checks that the number is read without a
// sign.
INSTANTIATE_TEST_SUITE_P(
    Jobs, BackendBadJob,
    ::testing::Values(
        BadJobCase{"NoQueueName", JobArguments(3), {"PRINTER="}, "The queue's name is missing"},
        BadJobCase{
            "JobIdNotANumber", {"x3", CurrentUserName(), "t", "1", ""}, {}, "Invalid job id"},
        BadJobCase{"JobIdZero", {"0", CurrentUserName(), "t", "1", ""}, {}, "Invalid job id"},
        // CUPS vouches for who printed, or nobody gets the job.
        BadJobCase{"UnknownUser",
                   {"3", "no-such-user-quillet", "t", "1", ""},
                   {},
                   "goes to no Quillet module: CUPS did not authenticate who printed it"},
        BadJobCase{"NotAuthenticated",
                   JobArguments(3),
                   {"AUTH_UID", "AUTH_USERNAME"},
                   "goes to no Quillet module: CUPS did not authenticate who printed it"},
        // A client authenticated by password over the network: a name, no local peer.
        BadJobCase{"AuthenticatedByPassword",
                   JobArguments(3),
                   {"AUTH_UID", "AUTH_PASSWORD=secret"},
                   "by a password or ticket, not as a local user"},
        BadJobCase{"RootByPassword",
                   {"3", "root", "t", "1", ""},
                   {"AUTH_UID", "AUTH_USERNAME=root", "AUTH_PASSWORD=secret"},
                   "by a password or ticket, not as a local user"},
        BadJobCase{"AuthUidNotANumber",
                   JobArguments(3),
                   {"AUTH_UID=0x", "AUTH_USERNAME"},
                   "CUPS did not authenticate who printed it"},
        BadJobCase{"AuthenticatedAnotherUser",
                   JobArguments(3),
                   {"AUTH_UID=1", "AUTH_USERNAME"},
                   "CUPS authenticated the user \"" + NameOf(1) + "\", not the job's user"},
        BadJobCase{"AuthNamesDisagree",
                   JobArguments(3),
                   {"AUTH_UID=" + std::to_string(geteuid()), "AUTH_USERNAME=" + NameOf(1)},
                   "CUPS named two users as the one it authenticated"},
        BadJobCase{"AuthenticatedUnknownUid",
                   JobArguments(3),
                   {"AUTH_UID=3999999999", "AUTH_USERNAME"},
                   "CUPS authenticated user id 3999999999, which this system does not know"},
        BadJobCase{"MissingFile",
                   {"3", CurrentUserName(), "t", "1", "", "/nonexistent/quillet/job"},
                   {},
                   "Cannot open the job's file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Drives BackendProcess itself, because RunBackend returns only once the backend has ended and
// leaves no moment to signal it.
TEST(Backend, SigtermWhileStreamingBreaksTheStream) {
  PrivateSpool spool;
  auto listener = AllJobsListener(spool);
  EventLog log;
  const std::vector<Pumped> pumped{{listener.get(), &log}};
  int input[2];
  // Close-on-exec keeps the write end out of the backend, which would otherwise hold its own input
  // open and never see its end.
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string start = PdfBytes(1000);
  // Written before there is a reader: 1000 bytes fit the pipe's buffer, so the write does not
  // block.
  ASSERT_EQ(write(input[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
  BackendProcess backend(JobArguments(88),
                         {"PRINTER=" + spool.queue(), "QUILLET_SPOOL_DIR=" + spool.root()},
                         input[0]);
  // The backend has its own copy as stdin by now; the test keeps only the write end.
  close(input[0]);
  // The job is under way (its first bytes are in) and its input is still open: cupsd cancels.
  ASSERT_TRUE(PumpUntil(
      pumped, [&] { return log.Job(88) != nullptr && log.Job(88)->data.size() == start.size(); }));
  // The backend has passed on all it was given and still has an open input, so the signal is what
  // ends it.
  backend.Signal(SIGTERM);
  // The listener has to be pumped to see the break, and Finish does not pump; so this wait comes
  // first.
  EXPECT_TRUE(PumpUntil(pumped, [&] { return log.Ended(88); }));
  const ChildResult result = backend.Finish();
  // Closed only after the backend has ended. Closed earlier, the end of input could complete the
  // job normally and the test would no longer show the signal's effect.
  close(input[1]);

  // An exit status and not a death by signal: the backend catches SIGTERM and ends by itself with
  // 1.
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  // The listener learns that the job was cut off and keeps the bytes that came before; it is never
  // told that the job finished.
  EXPECT_EQ(log.Job(88)->broken, 1);
  EXPECT_EQ(log.Job(88)->finished, 0);
  EXPECT_TRUE(log.Job(88)->data == start);
}

TEST(Backend, ListenerThatGoesAwayMidJobFailsIt) {
  PrivateSpool spool;
  auto listener = AllJobsListener(spool);
  EventLog log;
  const std::vector<Pumped> pumped{{listener.get(), &log}};
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string start = PdfBytes(1000);
  ASSERT_EQ(write(input[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
  BackendProcess backend(JobArguments(89),
                         {"PRINTER=" + spool.queue(), "QUILLET_SPOOL_DIR=" + spool.root()},
                         input[0]);
  close(input[0]);
  // Waits only for the job's first event, since the listener needs to have taken the job but not
  // all of its bytes.
  ASSERT_TRUE(PumpUntil(pumped, [&] { return log.Job(89) != nullptr; }));
  // pumped still holds the raw pointer to this listener, so nothing may pump after this line.
  listener.reset();  // the module ends while the job streams
  // Ends the input, so that the backend is not left waiting for more data and goes on to find its
  // listener gone.
  close(input[1]);
  const ChildResult result = backend.Finish();
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_NE(result.err.find("ERROR: "), std::string::npos) << result.err;
}

}  // namespace
}  // namespace quillet_test
