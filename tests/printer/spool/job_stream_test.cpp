// The job stream: a listener and a sender in one process and across processes, who gets which
// job, the wire format's edges, and that no job ever reaches another user's listener.
#include "spool/job_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "job_stream_support.h"
#include "spool/spool_folder.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using namespace quillet_printer;

struct Sent {
  SendOutcome outcome;
  std::string error;
};

// Sends `data` as job `header` from another thread while this one pumps the listeners, as the
// backend and the module would; returns once the send has ended and its events are in.
Sent SendPumping(const PrivateSpool& spool, const std::string& queue, const JobHeader& header,
                 const std::string& data, const std::vector<Pumped>& listeners) {
  const std::string path = spool.WriteInput("input-" + std::to_string(header.jobId), data);
  const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto result = std::async(std::launch::async, [&] {
    Sent sent{};
    sent.outcome = SendJobStream(queue, header, input, SendControl{}, sent.error);
    return sent;
  });
  PumpUntil(listeners,
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  Sent sent = result.get();
  close(input);
  Drain(listeners);
  return sent;
}

// The same, to the spool's own queue.
Sent SendPumping(const PrivateSpool& spool, const JobHeader& header, const std::string& data,
                 const std::vector<Pumped>& listeners) {
  return SendPumping(spool, spool.queue(), header, data, listeners);
}

// A job of the test's own user.
JobHeader OwnJob(std::int32_t jobId) {
  return {jobId, CurrentUserName(), "title", "options", "", geteuid()};
}

// Opens a listener on the spool's queue, failing the test when it cannot.
std::unique_ptr<JobListener> OpenListener(const PrivateSpool& spool) {
  std::string error;
  auto listener = JobListener::Open(spool.queue(), error);
  EXPECT_NE(listener, nullptr) << error;
  return listener;
}

// ---------------------------------------------------------------------------------------------
// Whole streams, sender to listener.

struct RoundTripCase {
  const char* name;
  std::size_t size;
  std::string title;
  std::string options;
};

using quillet_test::PrintTo;

class JobStreamRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JobStreamRoundTrip, DeliversHeaderAndEveryByteThenFinished) {
  const RoundTripCase& c = GetParam();
  PrivateSpool spool;
  auto listener = OpenListener(spool);
  ASSERT_TRUE(listener->ClaimJob(31, ""));
  EventLog log;
  const std::string pdf = PdfBytes(c.size);

  const JobHeader header{31, CurrentUserName(), c.title, c.options, "", geteuid()};
  const Sent sent = SendPumping(spool, header, pdf, {{listener.get(), &log}});

  EXPECT_EQ(sent.outcome, SendOutcome::Delivered) << sent.error;
  const ReceivedJob* job = log.Job(31);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->started, 1);
  EXPECT_EQ(job->header.jobId, 31);
  EXPECT_EQ(job->header.user, CurrentUserName());
  EXPECT_EQ(job->header.title, c.title);
  EXPECT_EQ(job->header.options, c.options);
  EXPECT_EQ(job->data.size(), pdf.size());
  EXPECT_TRUE(job->data == pdf) << "the PDF arrived changed";
  EXPECT_EQ(job->finished, 1);
  EXPECT_EQ(job->broken, 0);
  EXPECT_FALSE(job->outOfOrder);
}

INSTANTIATE_TEST_SUITE_P(
    ChunkBoundaries, JobStreamRoundTrip,
    ::testing::Values(RoundTripCase{"OneByte", 1, "", ""},
                      RoundTripCase{"JustTheSignature", 5, "a", "b"},
                      RoundTripCase{"OneShortOfAChunk", 64 * 1024 - 1, "t", "o"},
                      RoundTripCase{"ExactlyOneChunk", 64 * 1024, "Report: \xC3\xBC\nline", "x=1"},
                      RoundTripCase{"OneOverAChunk", 64 * 1024 + 1, "t", "media=A4 sides=one"},
                      RoundTripCase{"ThreeMiB", 3 * 1024 * 1024, std::string(5000, 'T'),
                                    std::string(70000, 'o')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JobStream, EmptyInputStillFinishes) {
  PrivateSpool spool;
  auto listener = OpenListener(spool);
  ASSERT_TRUE(listener->ClaimAllJobs(true));
  EventLog log;
  const Sent sent = SendPumping(spool, OwnJob(4), "", {{listener.get(), &log}});
  EXPECT_EQ(sent.outcome, SendOutcome::Delivered) << sent.error;
  ASSERT_NE(log.Job(4), nullptr);
  EXPECT_EQ(log.Job(4)->data, "");
  EXPECT_EQ(log.Job(4)->finished, 1);
}

// The backend learns the job's fate only from the driver: a PDF that could not be written, or a
// job the driver refuses, fails the job with the driver's reason; nothing is confirmed before.
TEST(JobStream, TheReplyWaitsForTheDriverAndCarriesItsReason) {
  struct ReplyCase {
    const char* what;
    bool atStart;  // the driver refuses the job when it begins, not when it has finished
    bool written;
    SendOutcome outcome;
  };
  for (const ReplyCase& c : {ReplyCase{"written", false, true, SendOutcome::Delivered},
                             ReplyCase{"not written", false, false, SendOutcome::NotWritten},
                             ReplyCase{"refused", true, false, SendOutcome::NotWritten}}) {
    SCOPED_TRACE(c.what);
    PrivateSpool spool;
    auto listener = OpenListener(spool);
    ASSERT_TRUE(listener->ClaimAllJobs(true));
    const std::string path = spool.WriteInput("input", PdfBytes(300 * 1024));
    const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto result = std::async(std::launch::async, [&] {
      Sent sent{};
      sent.outcome = SendJobStream(spool.queue(), OwnJob(5), input, SendControl{}, sent.error);
      return sent;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool replied = false;
    while (!replied && std::chrono::steady_clock::now() < deadline) {
      pollfd p{listener->fd(), POLLIN, 0};
      poll(&p, 1, 20);
      for (const JobEvent& event : listener->Pump()) {
        const bool answerNow = c.atStart ? std::holds_alternative<JobStarted>(event)
                                         : std::holds_alternative<JobFinished>(event);
        if (!answerNow)
          continue;
        // Nothing reaches the backend before the driver's word.
        EXPECT_NE(result.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
        listener->Confirm(5, c.written, "disk\nfull");
        replied = true;
        break;
      }
    }
    ASSERT_TRUE(replied);
    const Sent sent = result.get();
    close(input);
    EXPECT_EQ(sent.outcome, c.outcome) << sent.error;
    if (!c.written) {
      EXPECT_NE(sent.error.find("did not write the job's PDF: disk full"), std::string::npos)
          << sent.error;
    }
  }
}

TEST(JobStream, TwoJobsAtOnceKeepTheirOwnBytes) {
  PrivateSpool spool;
  auto listener = OpenListener(spool);
  ASSERT_TRUE(listener->ClaimAllJobs(true));
  const std::string first = PdfBytes(300000);
  const std::string second = std::string(PdfBytes(200000)).replace(9, 5, "other");
  const std::string firstPath = spool.WriteInput("a", first);
  const std::string secondPath = spool.WriteInput("b", second);
  const int a = open(firstPath.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = open(secondPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::string errorA, errorB;
  auto sendA =
      std::async(std::launch::async, [&] { return SendJob(spool.queue(), OwnJob(1), a, errorA); });
  auto sendB =
      std::async(std::launch::async, [&] { return SendJob(spool.queue(), OwnJob(2), b, errorB); });
  EventLog log;
  const std::vector<Pumped> pumped{{listener.get(), &log}};
  EXPECT_TRUE(PumpUntil(pumped, [&] { return log.Ended(1) && log.Ended(2); }));
  EXPECT_TRUE(sendA.get()) << errorA;
  EXPECT_TRUE(sendB.get()) << errorB;
  close(a);
  close(b);
  EXPECT_TRUE(log.Job(1)->data == first);
  EXPECT_TRUE(log.Job(2)->data == second);
  EXPECT_FALSE(log.Job(1)->outOfOrder || log.Job(2)->outOfOrder);
}

// ---------------------------------------------------------------------------------------------
// Who receives which job.

class JobClaims : public ::testing::Test {
 protected:
  // Sends job `jobId` of the test's user and says which listener got it: its index in
  // `listeners`, or -1 when none did (and the send found no listener).
  int Receiver(std::int32_t jobId, const std::vector<JobListener*>& listeners) {
    return Receiver(OwnJob(jobId), listeners);
  }
  // The same for a job with its own uuid and secret.
  int Receiver(const JobHeader& job, const std::vector<JobListener*>& listeners) {
    const std::int32_t jobId = job.jobId;
    std::vector<EventLog> logs(listeners.size());
    std::vector<Pumped> pumped;
    for (std::size_t i = 0; i < listeners.size(); ++i)
      pumped.push_back({listeners[i], &logs[i]});
    const Sent sent = SendPumping(spool_, job, PdfBytes(100), pumped);
    int receiver = -1;
    for (std::size_t i = 0; i < logs.size(); ++i) {
      if (logs[i].empty())
        continue;
      EXPECT_EQ(receiver, -1) << "job " << jobId << " reached two listeners";
      receiver = static_cast<int>(i);
      EXPECT_EQ(logs[i].Job(jobId)->finished, 1);
    }
    EXPECT_EQ(sent.outcome == SendOutcome::Delivered, receiver >= 0) << sent.error;
    if (receiver < 0) {
      EXPECT_EQ(sent.outcome, SendOutcome::NoListener) << sent.error;
    }
    return receiver;
  }

  PrivateSpool spool_;
};

TEST_F(JobClaims, ClaimByIdBeatsAllJobsClaimWhicheverCameFirst) {
  for (const bool byIdFirst : {true, false}) {
    SCOPED_TRACE(byIdFirst ? "claim by id first" : "all-jobs claim first");
    auto all = OpenListener(spool_);
    auto byId = OpenListener(spool_);
    if (byIdFirst) {
      ASSERT_TRUE(byId->ClaimJob(42, ""));
    }
    ASSERT_TRUE(all->ClaimAllJobs(true));
    if (!byIdFirst) {
      ASSERT_TRUE(byId->ClaimJob(42, ""));
    }
    EXPECT_EQ(Receiver(42, {all.get(), byId.get()}), 1);
    EXPECT_EQ(Receiver(43, {all.get(), byId.get()}), 0);
  }
}

TEST_F(JobClaims, NewestAllJobsClaimWinsAndTheOlderTakesOverWhenItGoes) {
  auto older = OpenListener(spool_);
  auto newer = OpenListener(spool_);
  ASSERT_TRUE(older->ClaimAllJobs(true));
  ASSERT_TRUE(newer->ClaimAllJobs(true));
  EXPECT_EQ(Receiver(1, {older.get(), newer.get()}), 1);
  ASSERT_TRUE(older->ClaimAllJobs(true));  // renewing makes it the newest
  EXPECT_EQ(Receiver(2, {older.get(), newer.get()}), 0);
  older.reset();
  EXPECT_EQ(Receiver(3, {newer.get()}), 0);
}

// A job id that CUPS hands out again (after a restart that lost its history) comes with another
// job-uuid: the claim of the first job never takes it.
TEST_F(JobClaims, ClaimByIdTakesOnlyTheJobOfItsUuid) {
  auto batch = OpenListener(spool_);
  auto outside = OpenListener(spool_);
  ASSERT_TRUE(batch->ClaimJob(629, "urn:uuid:aaaa"));
  JobHeader reused = OwnJob(629);
  reused.options = "media=A4 job-uuid=urn:uuid:bbbb";
  EXPECT_EQ(Receiver(reused, {batch.get()}), -1);
  ASSERT_TRUE(outside->ClaimAllJobs(true));
  EXPECT_EQ(Receiver(reused, {batch.get(), outside.get()}), 1) << "the other job is an outside one";
  JobHeader own = OwnJob(629);
  own.options = "media=A4 job-uuid=urn:uuid:aaaa";
  EXPECT_EQ(Receiver(own, {batch.get(), outside.get()}), 0);
}

// Two modules of one user claimed the same job id (one of them before CUPS handed the id out
// again): the job is offered to each in turn, and the one whose uuid it carries takes it, first
// or second.
TEST_F(JobClaims, AJobPassedByOneClaimOfItsIdReachesTheOther) {
  for (const bool ownClaimFirst : {true, false}) {
    SCOPED_TRACE(ownClaimFirst ? "own claim made first" : "own claim made second");
    auto own = OpenListener(spool_);
    auto stale = OpenListener(spool_);
    ASSERT_TRUE((ownClaimFirst ? own : stale)
                    ->ClaimJob(629, ownClaimFirst ? "urn:uuid:own" : "urn:uuid:old"));
    ASSERT_TRUE((ownClaimFirst ? stale : own)
                    ->ClaimJob(629, ownClaimFirst ? "urn:uuid:old" : "urn:uuid:own"));
    JobHeader job = OwnJob(629);
    job.options = "job-uuid=urn:uuid:own";
    EXPECT_EQ(Receiver(job, {own.get(), stale.get()}), 0);
  }
}

// A listener that goes away once the backend has reached it, before it answers, leaves the job
// to the next claim instead of losing it with itself.
TEST_F(JobClaims, AListenerThatGoesAwayUnansweredLeavesTheJobToTheNext) {
  auto leaving = OpenListener(spool_);
  auto outside = OpenListener(spool_);
  ASSERT_TRUE(leaving->ClaimJob(41, ""));
  ASSERT_TRUE(outside->ClaimAllJobs(true));
  const std::string path = spool_.WriteInput("input-41", PdfBytes(100));
  const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto result = std::async(std::launch::async, [&] {
    Sent sent{};
    sent.outcome = SendJobStream(spool_.queue(), OwnJob(41), input, SendControl{}, sent.error);
    return sent;
  });
  // The backend's connection waits at the leaving listener, which closes without a word.
  pollfd pending{leaving->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&pending, 1, 10000), 1);
  leaving.reset();
  EventLog log;
  PumpUntil({{outside.get(), &log}},
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  const Sent sent = result.get();
  close(input);
  EXPECT_EQ(sent.outcome, SendOutcome::Delivered) << sent.error;
  ASSERT_NE(log.Job(41), nullptr);
  EXPECT_EQ(log.Job(41)->finished, 1);
}

// Launched conversions of one user wait at once; each one's job carries its listener's secret
// and reaches that listener alone, whichever claimed last.
TEST_F(JobClaims, SecretTakesTheJobToItsOwnListenerAndNowhereElse) {
  std::vector<std::unique_ptr<JobListener>> owned;
  std::vector<JobListener*> listeners;
  for (int i = 0; i < 4; ++i) {
    owned.push_back(OpenListener(spool_));
    ASSERT_TRUE(owned.back()->ClaimAllJobs(true));
    ASSERT_EQ(owned.back()->secret().size(), 32u);
    listeners.push_back(owned.back().get());
  }
  for (int i = 0; i < 4; ++i) {
    JobHeader job = OwnJob(100 + i);
    job.secret = listeners[i]->secret();
    EXPECT_EQ(Receiver(job, listeners), i);
    // The secret is spent: whoever read it in the job's options can send nothing with it.
    EXPECT_NE(listeners[i]->secret(), job.secret);
    job.jobId += 10;
    EXPECT_EQ(Receiver(job, listeners), -1);
  }
  JobHeader guessed = OwnJob(200);
  guessed.secret = std::string(32, '0');
  EXPECT_EQ(Receiver(guessed, listeners), -1) << "a wrong secret falls back to no claim";
  // Renewing the claim makes a new secret: the old one leads nowhere.
  const std::string old = listeners[0]->secret();
  ASSERT_TRUE(listeners[0]->ClaimAllJobs(true));
  EXPECT_NE(listeners[0]->secret(), old);
  JobHeader stale = OwnJob(201);
  stale.secret = old;
  EXPECT_EQ(Receiver(stale, listeners), -1);
}

TEST_F(JobClaims, ExplicitClaimsTakeOutsideJobsBeforeASessionsOwnClaim) {
  auto external = OpenListener(spool_);
  auto session = OpenListener(spool_);
  ASSERT_TRUE(external->ClaimAllJobs(true));
  ASSERT_TRUE(session->ClaimAllJobs(true, true));  // newer, but only a session's own
  EXPECT_TRUE(session->secret().empty());
  EXPECT_EQ(Receiver(1, {external.get(), session.get()}), 0);
  external.reset();
  EXPECT_EQ(Receiver(2, {session.get()}), 0);
}

// Modules waiting for outside jobs take one each: a listener that has had its job may still be
// ending its run when the next job comes, so that job goes to one that still waits. Explicit
// claims still come before a session's own, served or not.
TEST_F(JobClaims, AnOutsideJobGoesFirstToAListenerThatHasHadNone) {
  auto first = OpenListener(spool_);
  auto second = OpenListener(spool_);
  ASSERT_TRUE(first->ClaimAllJobs(true, true));
  ASSERT_TRUE(second->ClaimAllJobs(true, true));
  EXPECT_EQ(Receiver(1, {first.get(), second.get()}), 1) << "the newest claim first";
  EXPECT_EQ(Receiver(2, {first.get(), second.get()}), 0) << "the newest has had its job";
  EXPECT_EQ(Receiver(3, {first.get(), second.get()}), 0) << "both served: the newest again";

  auto external = OpenListener(spool_);
  ASSERT_TRUE(external->ClaimAllJobs(true));
  EXPECT_EQ(Receiver(4, {first.get(), second.get(), external.get()}), 2);
  auto waiting = OpenListener(spool_);
  ASSERT_TRUE(waiting->ClaimAllJobs(true, true));
  EXPECT_EQ(Receiver(5, {first.get(), second.get(), external.get(), waiting.get()}), 2)
      << "a served explicit claim still comes before a session's own";
  // Renewing an explicit claim keeps it served.
  auto later = OpenListener(spool_);
  ASSERT_TRUE(later->ClaimAllJobs(true));
  ASSERT_TRUE(external->ClaimAllJobs(true));
  EXPECT_EQ(Receiver(6, {external.get(), later.get()}), 1);
}

TEST_F(JobClaims, ClaimByIdEndsWithItsJob) {
  auto listener = OpenListener(spool_);
  ASSERT_TRUE(listener->ClaimJob(7, ""));
  EXPECT_EQ(Receiver(7, {listener.get()}), 0);
  EXPECT_EQ(Receiver(7, {listener.get()}), -1) << "the claim outlived its job";
}

TEST_F(JobClaims, ReleasedAndWithdrawnClaimsReceiveNothing) {
  auto listener = OpenListener(spool_);
  ASSERT_TRUE(listener->ClaimJob(8, ""));
  listener->ReleaseJob(8);
  EXPECT_EQ(Receiver(8, {listener.get()}), -1);
  ASSERT_TRUE(listener->ClaimAllJobs(true));
  ASSERT_TRUE(listener->ClaimAllJobs(false));
  EXPECT_EQ(Receiver(9, {listener.get()}), -1);
}

TEST_F(JobClaims, NoListenerAtAllOrNoFolder) {
  EXPECT_EQ(Receiver(5, {}), -1);
  auto listener = OpenListener(spool_);  // listening, but claiming nothing
  EXPECT_EQ(Receiver(5, {listener.get()}), -1);
  std::string error;
  EXPECT_EQ(SendJobStream("No_Such_Queue", OwnJob(5), 0, {}, error), SendOutcome::NoListener);
  EXPECT_NE(error.find("No Quillet module is waiting for this job"), std::string::npos) << error;
}

TEST_F(JobClaims, StaleClaimOfADeadListenerIsRemoved) {
  // A listener that dies without cleaning up leaves its socket and claim behind.
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    auto listener = JobListener::Open(spool_.queue(), error);
    _exit(listener != nullptr && listener->ClaimAllJobs(true) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(spool_.Entries().size(), 2u);
  EXPECT_EQ(Receiver(11, {}), -1);
  EXPECT_TRUE(spool_.Entries().empty()) << "the dead listener's entries are still there";
  auto listener = OpenListener(spool_);
  ASSERT_TRUE(listener->ClaimAllJobs(true));
  EXPECT_EQ(Receiver(12, {listener.get()}), 0);
}

// ---------------------------------------------------------------------------------------------
// Sweeping away listeners killed outright.

// A listener in a child process that dies without cleaning up, leaving its socket and the
// claims asked for; returns its stem.
std::string DeadListener(const PrivateSpool& spool, bool claimJob, bool claimAll) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    auto listener = JobListener::Open(spool.queue(), error);
    if (listener == nullptr || (claimJob && !listener->ClaimJob(30, "u")) ||
        (claimAll && !listener->ClaimAllJobs(true)))
      _exit(1);
    const std::string stem = listener->socketName();
    (void)!write(pipeFds[1], stem.data(), stem.size() - 5);
    _exit(0);
  }
  close(pipeFds[1]);
  char stem[128] = {};
  const ssize_t n = read(pipeFds[0], stem, sizeof stem - 1);
  close(pipeFds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return std::string(stem, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Makes every entry of the listener folder look `seconds` old.
void AgeEntries(const PrivateSpool& spool, int seconds) {
  timespec then{};
  clock_gettime(CLOCK_REALTIME, &then);
  then.tv_sec -= seconds;
  const timespec times[2] = {then, then};
  for (const std::string& name : spool.Entries())
    EXPECT_EQ(
        utimensat(AT_FDCWD, (spool.folder() + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << name;
}

// Sweeps the spool's listener folder as `uid`'s listener, or as the backend.
void Sweep(const PrivateSpool& where, bool anyUser) {
  bool missing = false;
  std::string error;
  const quillet_printer::spool::UniqueFd folder =
      quillet_printer::spool::OpenListenerFolder(where.queue(), false, true, missing, error);
  ASSERT_TRUE(folder) << error;
  quillet_printer::spool::SweepDeadListeners(folder.get(), geteuid(), anyUser);
}

struct SweepCase {
  const char* what;
  bool claimJob;
  bool claimAll;
  int age;     // seconds
  bool swept;  // its socket, claims and all
};

class ListenerSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ListenerSweep, RemovesOnlyOldSocketsNobodyListensOn) {
  const SweepCase& c = GetParam();
  for (const bool anyUser : {false, true}) {
    SCOPED_TRACE(anyUser ? "as the backend" : "as a listener");
    PrivateSpool spool;
    const std::string stem = DeadListener(spool, c.claimJob, c.claimAll);
    auto live = OpenListener(spool);
    ASSERT_TRUE(live->ClaimAllJobs(true));
    const std::vector<std::string> liveEntries = {
        live->socketName(), "user-" + std::to_string(geteuid()) + "." +
                                live->socketName().substr(0, live->socketName().size() - 5) +
                                ".claim"};
    AgeEntries(spool, c.age);
    Sweep(spool, anyUser);
    std::vector<std::string> left;
    for (const std::string& name : spool.Entries()) {
      if (name.find(stem) != std::string::npos)
        left.push_back(name);
    }
    EXPECT_EQ(left.empty(), c.swept) << left.size();
    for (const std::string& name : liveEntries) {
      const std::vector<std::string> entries = spool.Entries();
      EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
    }
    // The live listener took the sweep's probe for nothing, and still gets its jobs.
    EventLog log;
    const Sent sent = SendPumping(spool, OwnJob(31), PdfBytes(100), {{live.get(), &log}});
    EXPECT_EQ(sent.outcome, SendOutcome::Delivered) << sent.error;
    ASSERT_NE(log.Job(31), nullptr);
    EXPECT_EQ(log.Job(31)->finished, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Listeners, ListenerSweep,
                         ::testing::Values(SweepCase{"dead_with_claims", true, true, 10, true},
                                           SweepCase{"dead_with_its_claims_released", false, false,
                                                     10, true},
                                           SweepCase{"dead_but_just_made", true, true, 0, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// Each job the backend sends, and each new listener, clears away what dead listeners left.
TEST(ListenerSweep, EveryJobAndEveryNewListenerSweeps) {
  for (const bool byListener : {false, true}) {
    SCOPED_TRACE(byListener ? "a new listener" : "a job");
    PrivateSpool spool;
    const std::string stem = DeadListener(spool, false, false);
    AgeEntries(spool, 10);
    ASSERT_EQ(spool.Entries().size(), 1u);
    std::unique_ptr<JobListener> listener;
    if (byListener) {
      listener = OpenListener(spool);
    } else {
      EXPECT_EQ(SendPumping(spool, OwnJob(32), PdfBytes(10), {}).outcome, SendOutcome::NoListener);
    }
    for (const std::string& name : spool.Entries())
      EXPECT_EQ(name.find(stem), std::string::npos) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// The listener folder.

TEST(ListenerFolder, HoldsTheSocketAndClaimsUntilTheListenerGoes) {
  PrivateSpool spool;
  auto listener = OpenListener(spool);
  const std::string stem = listener->socketName().substr(0, listener->socketName().size() - 5);
  EXPECT_EQ(stem.rfind(std::to_string(geteuid()) + "-" + std::to_string(getpid()) + "-", 0), 0u)
      << stem;
  EXPECT_EQ(listener->socketPath(), spool.folder() + "/" + listener->socketName());
  struct stat info {};
  ASSERT_EQ(lstat(listener->socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_TRUE(listener->ClaimJob(12, ""));
  ASSERT_TRUE(listener->ClaimAllJobs(true));
  const std::vector<std::string> expected{
      stem + ".sock", "job-12." + stem + ".claim",
      "user-" + std::to_string(geteuid()) + "." + stem + ".claim"};
  EXPECT_EQ(spool.Entries(), expected);
  listener.reset();
  EXPECT_TRUE(spool.Entries().empty());
}

TEST(ListenerFolder, IsCreatedWhenMissingAndRefusedWhenASymlink) {
  PrivateSpool spool;
  std::string error;
  auto created = JobListener::Open("New_Queue", error);
  ASSERT_NE(created, nullptr) << error;
  struct stat info {};
  ASSERT_EQ(lstat((spool.root() + "/New_Queue").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 01733u);

  ASSERT_EQ(symlink(spool.folder().c_str(), (spool.root() + "/Linked").c_str()), 0);
  EXPECT_EQ(JobListener::Open("Linked", error), nullptr);
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(JobListener::Open(bad, error), nullptr) << '"' << bad << '"';
  }
}

// ---------------------------------------------------------------------------------------------
// The wire format, written by hand to a listener.

// The bytes of a stream header.
std::string Header(const std::string& jobId, const std::string& user = "u",
                   const std::string& title = "t", const std::string& options = "o",
                   const std::string& route = "user") {
  std::string bytes(JOB_STREAM_MAGIC);
  for (const std::string& field : {jobId, user, title, options, route}) {
    const auto n = static_cast<std::uint32_t>(field.size());
    bytes += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
              static_cast<char>(n)};
    bytes += field;
  }
  return bytes;
}

// A 4-byte big-endian length.
std::string Length(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A chunk of PDF bytes.
std::string Chunk(const std::string& bytes) {
  return Length(static_cast<std::uint32_t>(bytes.size())) + bytes;
}

// The events as one line: "S7 D7:abc F7 B7", consecutive data merged.
std::string Summary(const std::vector<JobEvent>& events) {
  std::string text;
  bool inData = false;
  for (const JobEvent& event : events) {
    const std::string id = std::to_string(JobIdOf(event));
    if (const auto* data = std::get_if<JobData>(&event)) {
      if (!inData)
        text += (text.empty() ? "D" : " D") + id + ":";
      text.append(data->bytes.begin(), data->bytes.end());
      inData = true;
      continue;
    }
    inData = false;
    if (!text.empty())
      text += " ";
    if (std::holds_alternative<JobStarted>(event))
      text += "S" + id;
    if (std::holds_alternative<JobFinished>(event))
      text += "F" + id;
    if (std::holds_alternative<JobBroken>(event))
      text += "B" + id;
  }
  return text;
}

// A raw client of the listener's socket.
class RawClient {
 public:
  explicit RawClient(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void EndWriting() { shutdown(fd_, SHUT_WR); }
  // Pumps the listener until it has closed this connection; returns what it sent back.
  std::string AnswerPumping(JobListener& listener, std::vector<JobEvent>& events) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
      poll(fds, 2, 20);
      if (fds[0].revents != 0) {
        for (JobEvent& e : PumpConfirming(listener))
          events.push_back(std::move(e));
      }
      if (fds[1].revents != 0) {
        char buffer[64];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
          break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    for (JobEvent& e : PumpConfirming(listener))
      events.push_back(std::move(e));
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct WireCase {
  const char* name;
  std::string bytes;
  std::string expected;  // Summary of the events
  bool confirmed;        // whether the listener answers "OK\n"
};

class ListenerWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(ListenerWire, TurnsBytesIntoEvents) {
  const WireCase& c = GetParam();
  PrivateSpool spool;
  auto listener = OpenListener(spool);
  RawClient client(listener->socketPath());
  ASSERT_TRUE(client.connected());
  client.Send(c.bytes);
  client.EndWriting();
  std::vector<JobEvent> events;
  const std::string answer = client.AnswerPumping(*listener, events);
  EXPECT_EQ(Summary(events), c.expected);
  // A whole header is taken at once (an outside job of the user), before any reply.
  const bool started = c.expected.starts_with("S");
  EXPECT_EQ(answer, std::string(started ? "TAKE\n" : "") + (c.confirmed ? "OK\n" : ""));
}

const std::string END = Length(0);

INSTANTIATE_TEST_SUITE_P(
    Streams, ListenerWire,
    ::testing::Values(
        WireCase{"Complete", Header("7") + Chunk("abc") + END, "S7 D7:abc F7", true},
        WireCase{"NoData", Header("7") + END, "S7 F7", true},
        WireCase{"ChunksMerge", Header("7") + Chunk("abc") + Chunk("def") + END, "S7 D7:abcdef F7",
                 true},
        WireCase{"LargestChunk", Header("7") + Chunk(std::string(64 * 1024, 'x')) + END,
                 "S7 D7:" + std::string(64 * 1024, 'x') + " F7", true},
        WireCase{"BytesAfterTheEndIgnored", Header("7") + Chunk("abc") + END + Chunk("zz"),
                 "S7 D7:abc F7", true},
        WireCase{"WrongVersion", "QUILLET-JOB 1\n" + Header("7").substr(14) + END, "", false},
        WireCase{"NotAStream", "GET / HTTP/1.0\r\n\r\n", "", false},
        WireCase{"JobIdZero", Header("0") + END, "", false},
        WireCase{"JobIdSigned", Header("+7") + END, "", false},
        WireCase{"JobIdNotDecimal", Header("7a") + END, "", false},
        WireCase{"JobIdTooLong", Header("12345678901") + END, "", false},
        WireCase{"JobIdBeyond32Bits", Header("2147483648") + END, "", false},
        WireCase{"ClosedInsideTheMagic", "QUILLET-J", "", false},
        WireCase{"ClosedAfterTheJobId", Header("7").substr(0, 14 + 4 + 1), "B7", false},
        WireCase{"ClosedInsideAChunk", Header("7") + Length(3) + "ab", "S7 D7:ab B7", false},
        WireCase{"ClosedBetweenChunks", Header("7") + Chunk("abc"), "S7 D7:abc B7", false},
        WireCase{"ClosedInsideTheEndMarker", Header("7") + Chunk("abc") + END.substr(0, 2),
                 "S7 D7:abc B7", false},
        WireCase{"ChunkOverTheLimit", Header("7") + Length(64 * 1024 + 1) + "x", "S7 B7", false},
        WireCase{"FieldOverTheLimit",
                 Header("7").substr(0, 14 + 4 + 1 + 4 + 1) +
                     Length(static_cast<std::uint32_t>(MAX_FIELD_BYTES + 1)) + "x",
                 "B7", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenerWireSplit, StreamFedOneByteAtATime) {
  PrivateSpool spool;
  auto listener = OpenListener(spool);
  RawClient client(listener->socketPath());
  ASSERT_TRUE(client.connected());
  const std::string stream = Header("9", "user", "title", "opts") + Chunk("hello") + END;
  std::vector<JobEvent> events;
  for (const char byte : stream) {
    client.Send(std::string(1, byte));
    pollfd p{listener->fd(), POLLIN, 0};
    poll(&p, 1, 1000);
    for (JobEvent& e : PumpConfirming(*listener))
      events.push_back(std::move(e));
  }
  const std::string answer = client.AnswerPumping(*listener, events);
  EXPECT_EQ(Summary(events), "S9 D9:hello F9");
  EXPECT_EQ(answer, "TAKE\nOK\n");
  const auto* started = std::get_if<JobStarted>(&events.front());
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->user, "user");
  EXPECT_EQ(started->title, "title");
  EXPECT_EQ(started->options, "opts");
}

TEST(ListenerWireSplit, BrokenStreamReleasesItsClaim) {
  PrivateSpool spool;
  auto listener = OpenListener(spool);
  ASSERT_TRUE(listener->ClaimJob(7, ""));
  ASSERT_EQ(spool.Entries().size(), 2u);
  RawClient client(listener->socketPath());
  client.Send(Header("7") + Chunk("abc"));
  client.EndWriting();
  std::vector<JobEvent> events;
  client.AnswerPumping(*listener, events);
  EXPECT_EQ(Summary(events), "S7 D7:abc B7");
  EXPECT_EQ(spool.Entries(), std::vector<std::string>{listener->socketName()});
}

// ---------------------------------------------------------------------------------------------
// Security: a job only ever reaches a listener of its own user, through entries that are what
// they claim to be. The cases with two users need root.

class JobStreamSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to run a listener as another user";
    const passwd* third = getpwuid(1);  // "daemon" on Debian
    ASSERT_NE(third, nullptr);
    thirdUser_ = third->pw_name;
  }

  // The outcome of sending job `jobId` of `user` (the error is in `error_`).
  SendOutcome Send(std::int32_t jobId, const std::string& user) {
    const std::string path = spool_.WriteInput("in", PdfBytes(1000));
    const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const SendOutcome outcome =
        SendJobStream(spool_.queue(), {jobId, user, "t", "o", "", UidOf(user)}, input, {}, error_);
    close(input);
    return outcome;
  }

  static constexpr uid_t NOBODY = 65534;
  PrivateSpool spool_;
  std::string thirdUser_;
  std::string error_;
};

TEST_F(JobStreamSecurity, ListenerOfAnotherUserNeverReceivesAJob) {
  ForeignListener nobody(spool_, NOBODY, NOBODY, {101, 102, 103, 104}, true);
  ASSERT_TRUE(nobody.ready()) << nobody.error();

  EXPECT_EQ(Send(101, "root"), SendOutcome::NoListener) << error_;
  EXPECT_EQ(Send(102, thirdUser_), SendOutcome::NoListener) << error_;
  // The real backend, as cupsd runs it, with a job of root's.
  const ChildResult backend =
      RunBackend(spool_, {"103", "root", "t", "1", ""}, PdfBytes(1000), false, {});
  EXPECT_EQ(backend.exitStatus, 1) << backend.err;
  EXPECT_NE(backend.err.find("ERROR: No Quillet module is waiting for this job"), std::string::npos)
      << backend.err;
  // The listener itself works: its own user's job reaches it.
  const passwd* entry = getpwuid(NOBODY);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Send(104, entry->pw_name), SendOutcome::Delivered) << error_;

  const std::vector<std::string> received = nobody.Stop();
  const std::vector<std::string> expected{"S 104 " + std::string(entry->pw_name), "D 104 1000",
                                          "F 104"};
  EXPECT_EQ(received, expected);
}

// The secret routes between one user's own listeners only: a job carrying another user's secret,
// and a claim of another user's that holds the job's secret, are never matched.
TEST_F(JobStreamSecurity, ASecretRoutesOnlyToAListenerOfTheJobsOwnUser) {
  auto mine = OpenListener(spool_);
  ASSERT_TRUE(mine->ClaimAllJobs(true));
  ForeignListener nobody(spool_, NOBODY, NOBODY, {}, true);
  ASSERT_TRUE(nobody.ready()) << nobody.error();
  ASSERT_FALSE(nobody.secret().empty());
  const passwd* entry = getpwuid(NOBODY);
  ASSERT_NE(entry, nullptr);
  const std::string nobodyName = entry->pw_name;
  // Nobody's claim of all jobs is made to hold root's secret, as one planted with a stolen
  // secret would (its file stays nobody's), and to be the newest claim, offered first.
  const std::string stem = nobody.socketName().substr(0, nobody.socketName().size() - 5);
  const std::string claim = spool_.folder() + "/" + quillet_protocol::UserClaimName(NOBODY, stem);
  {
    std::ofstream planted(claim, std::ios::trunc);
    planted << quillet_protocol::FormatClaim({INT64_MAX, "", mine->secret(), false, false});
  }
  EventLog log;
  struct Case {
    const char* what;
    std::string user;
    uid_t owner;
    std::string secret;
    SendOutcome outcome;
    bool toMine;
  };
  // Root's secret is spent by the first job that comes by it: the later cases read it anew.
  for (const Case& c : {
           Case{"root's job, root's secret", "root", 0, "$MINE", SendOutcome::Delivered, true},
           Case{"nobody's job, root's secret", nobodyName, NOBODY, "$MINE", SendOutcome::NoListener,
                false},
           Case{"root's job, nobody's secret", "root", 0, nobody.secret(), SendOutcome::NoListener,
                false},
       }) {
    SCOPED_TRACE(c.what);
    const std::string secret = c.secret == "$MINE" ? mine->secret() : c.secret;
    const Sent sent = SendPumping(spool_, {51, c.user, "t", "o", secret, c.owner}, PdfBytes(50),
                                  {{mine.get(), &log}});
    EXPECT_EQ(sent.outcome, c.outcome) << sent.error;
    EXPECT_EQ(log.Ended(51), c.toMine);
    log = EventLog();
  }
  EXPECT_EQ(nobody.Stop(), std::vector<std::string>{});
}

TEST_F(JobStreamSecurity, ListenerDropsStreamsFromOtherUsers) {
  // Even with its socket opened to everyone, a listener takes streams only from root and itself.
  auto listener = OpenListener(spool_);
  ASSERT_EQ(chmod(listener->socketPath().c_str(), 0666), 0);
  const std::string stream = Header("5") + Chunk("abc") + END;
  const pid_t child = fork();
  if (child == 0) {
    // Plain calls only in the child: it sends a whole job, then waits for the listener to hang
    // up (a listener that took the job would answer "OK\n" instead).
    if (setresgid(NOBODY, NOBODY, NOBODY) != 0 || setresuid(NOBODY, NOBODY, NOBODY) != 0)
      _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, listener->socketPath().c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      _exit(3);
    // The listener may hang up before the job is written: then the send fails, which is fine.
    (void)!send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char byte;
    _exit(poll(&p, 1, 30000) == 1 && recv(fd, &byte, 1, 0) <= 0 ? 0 : 5);
  }
  std::vector<JobEvent> events;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener->fd(), POLLIN, 0};
    poll(&p, 1, 20);
    for (JobEvent& e : PumpConfirming(*listener))
      events.push_back(std::move(e));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child did not get to send its job and see it dropped: " << status;
  for (JobEvent& e : PumpConfirming(*listener))
    events.push_back(std::move(e));
  EXPECT_EQ(Summary(events), "");
}

TEST_F(JobStreamSecurity, ListenerIsCheckedByWhoRunsItNotByItsFiles) {
  // A root listener whose socket file is handed to nobody, claimed by a root-owned claim: every
  // file says "nobody", but the process behind the socket is root, so nobody's job must not
  // reach it.
  auto listener = OpenListener(spool_);
  ASSERT_TRUE(listener->ClaimJob(21, ""));
  ASSERT_EQ(lchown(listener->socketPath().c_str(), NOBODY, NOBODY), 0);
  const passwd* entry = getpwuid(NOBODY);
  ASSERT_NE(entry, nullptr);
  EventLog log;
  const Sent sent = SendPumping(spool_, {21, entry->pw_name, "t", "o", "", NOBODY}, PdfBytes(50),
                                {{listener.get(), &log}});
  EXPECT_EQ(sent.outcome, SendOutcome::NoListener) << sent.error;
  EXPECT_TRUE(log.empty());
}

struct ClaimOwnerCase {
  const char* name;
  uid_t owner;
  bool trusted;
};

class ClaimOwner : public JobStreamSecurity,
                   public ::testing::WithParamInterface<ClaimOwnerCase> {};

TEST_P(ClaimOwner, ClaimFileCountsOnlyWhenOwnedByTheJobsUserOrRoot) {
  // Two listeners of root: one takes all of root's jobs, the other claims job 7, and its claim
  // file is given the owner the case sets.
  auto all = OpenListener(spool_);
  auto named = OpenListener(spool_);
  ASSERT_TRUE(all->ClaimAllJobs(true));
  ASSERT_TRUE(named->ClaimJob(7, ""));
  const std::string stem = named->socketName().substr(0, named->socketName().size() - 5);
  const std::string claim = spool_.folder() + "/job-7." + stem + ".claim";
  ASSERT_EQ(lchown(claim.c_str(), GetParam().owner, GetParam().owner), 0);

  EventLog allLog, namedLog;
  const Sent sent = SendPumping(spool_, {7, "root", "t", "o", "", 0}, PdfBytes(50),
                                {{all.get(), &allLog}, {named.get(), &namedLog}});
  EXPECT_EQ(sent.outcome, SendOutcome::Delivered) << sent.error;
  EXPECT_EQ(namedLog.Ended(7), GetParam().trusted);
  EXPECT_EQ(allLog.Ended(7), !GetParam().trusted);
}

INSTANTIATE_TEST_SUITE_P(Owners, ClaimOwner,
                         ::testing::Values(ClaimOwnerCase{"Root", 0, true},
                                           ClaimOwnerCase{"Nobody", 65534, false},
                                           ClaimOwnerCase{"Daemon", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a planting case puts into the listener folder, given a live listener elsewhere.
struct PlantCase {
  const char* name;
  // Plants entries in `folder` that claim job 9 for the listener whose socket is `target`.
  std::function<void(const std::string& folder, const std::string& target)> plant;
};

// Needs no second user: the planted entries all belong to the test's own user.
class PlantedEntry : public ::testing::TestWithParam<PlantCase> {
 protected:
  PrivateSpool spool_;
};

TEST_P(PlantedEntry, IsRefused) {
  // The real listener lives in another queue's folder, claiming job 9 there; the planted
  // entries in this queue's folder point at it.
  std::string error;
  auto target = JobListener::Open("Other_Queue", error);
  ASSERT_NE(target, nullptr) << error;
  ASSERT_TRUE(target->ClaimJob(9, ""));
  ASSERT_TRUE(target->ClaimAllJobs(true));
  GetParam().plant(spool_.folder(), target->socketPath());

  EventLog log;
  const JobHeader job = OwnJob(9);
  Sent sent = SendPumping(spool_, spool_.queue(), job, PdfBytes(50), {{target.get(), &log}});
  EXPECT_NE(sent.outcome, SendOutcome::Delivered) << sent.error;
  EXPECT_TRUE(log.empty());
  // The listener itself is reachable through its own folder.
  sent = SendPumping(spool_, "Other_Queue", job, PdfBytes(50), {{target.get(), &log}});
  EXPECT_EQ(sent.outcome, SendOutcome::Delivered) << sent.error;
  EXPECT_TRUE(log.Ended(9));
}

// Creates an empty claim of job 9 for `stem` in `folder`, owned by the test's user.
void PlantClaim(const std::string& folder, const std::string& stem) {
  const int fd = open((folder + "/job-9." + stem + ".claim").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedEntry,
    ::testing::Values(
        PlantCase{"SymlinkAsSocket",
                  [](const std::string& folder, const std::string& target) {
                    ASSERT_EQ(symlink(target.c_str(), (folder + "/0-1-planted.sock").c_str()), 0);
                    PlantClaim(folder, "0-1-planted");
                  }},
        PlantCase{"SymlinkAsClaim",
                  [](const std::string& folder, const std::string& target) {
                    // A symlink claim that names a socket link to the real one.
                    const std::string real = target.substr(0, target.rfind('/'));
                    const std::string stem =
                        target.substr(real.size() + 1, target.size() - real.size() - 6);
                    ASSERT_EQ(symlink((real + "/job-9." + stem + ".claim").c_str(),
                                      (folder + "/job-9.0-2-planted.claim").c_str()),
                              0);
                    ASSERT_EQ(symlink(target.c_str(), (folder + "/0-2-planted.sock").c_str()), 0);
                  }},
        PlantCase{"RegularFileAsSocket",
                  [](const std::string& folder, const std::string&) {
                    const int fd =
                        open((folder + "/0-3-planted.sock").c_str(), O_WRONLY | O_CREAT, 0600);
                    close(fd);
                    PlantClaim(folder, "0-3-planted");
                  }},
        PlantCase{"ClaimNamingAPath",
                  [](const std::string& folder, const std::string&) {
                    // A '/' cannot be in a file name, but '..' and dots can: they are not stems.
                    PlantClaim(folder, "..");
                  }},
        PlantCase{"QueueFolderIsASymlink",
                  [](const std::string& folder, const std::string& target) {
                    // The queue's folder itself leads to the other queue's folder.
                    ASSERT_EQ(rmdir(folder.c_str()), 0);
                    ASSERT_EQ(symlink(target.substr(0, target.rfind('/')).c_str(), folder.c_str()),
                              0);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet_test
