/*
 * Starts real programs, often small shell scripts, and checks their streams, descriptors, signals,
 * groups and lifetime. Many tests fill a SpawnRequest, change a field or two and give it to
 * RunToEnd, which returns the collected text, the wait status and whether the time ran out. Others
 * hold a ChildProcess themselves: they start it, take its output or wait for it, and then ask for
 * the exit code. There the end of the object's scope decides what becomes of the child, according
 * to the request's end policy.
 */
#include "common/posix/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "common/posix/file_io.h"
#include "support/child_process.h"

namespace quillet_test {
namespace {

using namespace std::chrono_literals;
using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildProcess;
using quillet_common::posix::ChildStream;
using quillet_common::posix::EndPolicy;
using quillet_common::posix::EnvironmentWith;
using quillet_common::posix::ReadAll;
using quillet_common::posix::RunResult;
using quillet_common::posix::RunToEnd;
using quillet_common::posix::SpawnRequest;

// A shell script run with its output and error on pipes.
SpawnRequest Script(const std::string& script) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", script};
  request.output = ChildStream::Pipe;
  request.error = ChildStream::Pipe;
  return request;
}

// Whether a process with that pid is there (a zombie counts).
bool ProcessExists(pid_t pid) {
  // Signal 0 delivers nothing; kill only checks that the pid exists and may be signalled. The pids
  // given here are the test's own children, so a failure means that the pid is gone.
  return ::kill(pid, 0) == 0;
}

TEST(ChildProcessTest, CollectsOutputErrorAndExitCode) {
  struct Case {
    std::string script;
    std::string output, error;
    int exitCode;
  };
  for (const Case& c : {Case{"echo out; echo err >&2; exit 0", "out\n", "err\n", 0},
                        Case{"echo 'lp: No file in print request.' >&2; exit 1", "",
                             "lp: No file in print request.\n", 1},
                        Case{"exit 255", "", "", 255}}) {
    const RunResult result = RunToEnd(Script(c.script), 10s);
    ASSERT_EQ(result.startError, 0);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error, c.error);
    // WEXITSTATUS means something only for a child that exited by itself, so this has to hold
    // first.
    ASSERT_TRUE(WIFEXITED(result.waitStatus));
    EXPECT_EQ(WEXITSTATUS(result.waitStatus), c.exitCode);
    EXPECT_EQ(result.Succeeded(), c.exitCode == 0);
  }
}

// More than a pipe holds, on both streams at once: neither may stall the other.
TEST(ChildProcessTest, CollectsLargeOutputOnBothStreams) {
  // The script writes 300000 bytes to its output, then 200000 to its error, then 300000 to its
  // output again. A reader that emptied one stream to its end before the other would wait forever:
  // the child would be stuck on the full error pipe and never close its output.
  const RunResult result =
      RunToEnd(Script("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; "
                      "head -c 300000 /dev/zero"),
               20s);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.output.size(), 600000u);
  EXPECT_EQ(result.error.size(), 200000u);
}

TEST(ChildProcessTest, ErrorCanShareTheOutputPipe) {
  SpawnRequest request = Script("echo one; echo two >&2; echo three");
  // With one pipe for both streams the lines arrive in the order they were written, and nothing is
  // left for the separate error text.
  request.error = ChildStream::Output;
  const RunResult result = RunToEnd(request, 10s);
  EXPECT_EQ(result.output, "one\ntwo\nthree\n");
  EXPECT_EQ(result.error, "");
}

TEST(ChildProcessTest, KillsAChildThatOutlivesItsTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  // exec turns the shell into sleep, so the process killed is the one that holds the pipe. What it
  // wrote before the limit is still returned.
  const RunResult result = RunToEnd(Script("echo started; exec sleep 30"), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.output, "started\n");
  ASSERT_TRUE(WIFSIGNALED(result.waitStatus));
  EXPECT_EQ(WTERMSIG(result.waitStatus), SIGKILL);
}

// A descendant that keeps the pipe open must not hold up the end of the run.
TEST(ChildProcessTest, DoesNotWaitForADescendantHoldingThePipe) {
  const auto start = std::chrono::steady_clock::now();
  // The shell exits right after its echo, but the sleep in the background keeps the pipe's write
  // end for 5 seconds. Reading up to the end of the pipe would take that long, which the bound of
  // 4 seconds rules out.
  const RunResult result = RunToEnd(Script("sleep 5 & echo done"), 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.output, "done\n");
}

TEST(ChildProcessTest, AProgramThatCannotRunIsReportedAtStart) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "#!/bin/sh\n", 0644);
  // The first path does not exist; the second is a file without an execute bit. Both come back as
  // the errno value from Start, not as an exit code of a child that failed later.
  for (const auto& [program, error] :
       {std::pair{dir.path() + "/missing", ENOENT}, std::pair{plain, EACCES}}) {
    ChildProcess child;
    SpawnRequest request;
    request.argv = {program};
    EXPECT_EQ(child.Start(request), error) << program;
    EXPECT_FALSE(child.started());
  }
  SpawnRequest request = Script("true");
  // The input file is part of the start as well: the shell exists, yet a missing input gives
  // ENOENT as the start error.
  request.inputFile = dir.path() + "/missing input";
  EXPECT_EQ(RunToEnd(request, 10s).startError, ENOENT);
}

// The child has 0, 1 and 2 and nothing else of ours, even descriptors left open on exec; ls
// itself has one more, for the folder it reads.
TEST(ChildProcessTest, NoDescriptorOfOursLeaksIntoTheChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A lower number would be one of the standard streams, which the child has anyway, and the test
  // would prove nothing.
  ASSERT_GE(leaky, 3);
  SpawnRequest request;
  request.argv = {"/bin/ls", "/proc/self/fd"};
  request.output = ChildStream::Pipe;
  const RunResult result = RunToEnd(request, 10s);
  ::close(leaky);
  EXPECT_TRUE(result.Succeeded());
  // The 3 is the folder ls has open. With the leaky descriptor in the child there would be one
  // more number.
  EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

TEST(ChildProcessTest, GivesTheInputFileEnvironmentAndFolder) {
  TempDir dir;
  const std::string input = dir.Write("input", "from the file\n");
  // The three commands show, in this order, the standard input, the added variable and the working
  // directory.
  SpawnRequest request = Script("cat; echo \"$QUILLET_TEST_VALUE\"; pwd");
  request.inputFile = input;
  request.workingDirectory = dir.path();
  request.environment = EnvironmentWith({"QUILLET_TEST_VALUE=given"});
  const RunResult result = RunToEnd(request, 10s);
  EXPECT_TRUE(result.Succeeded());
  char real[4096];
  // The temporary folder may be reached through a link, while the shell prints the resolved path
  // when its inherited PWD does not fit, so the expected path is resolved too.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(result.output, "from the file\ngiven\n" + std::string(real) + "\n");
}

// The program run can differ from the name it is called by; a given descriptor serves as a
// stream and stays ours.
TEST(ChildProcessTest, RunsTheProgramGivenUnderItsNameWithAGivenDescriptor) {
  TempDir dir;
  const std::string errors = dir.Write("errors", "");
  const quillet_common::posix::UniqueFd fd(::open(errors.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  SpawnRequest request;
  // With -c and no further arguments the shell's $0 is the name it was called by, so the file
  // receives "called-so" and not "/bin/sh".
  request.argv = {"called-so", "-c", "echo \"$0\" >&2"};
  request.program = "/bin/sh";
  request.error = ChildStream::Given;
  request.errorFd = fd.get();
  EXPECT_TRUE(RunToEnd(request, 10s).Succeeded());
  // F_GETFD fails on a closed descriptor, so this shows that the run did not close ours.
  EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0);
  std::string text;
  ASSERT_TRUE(quillet_common::posix::ReadRegularFile(errors, text));
  EXPECT_EQ(text, "called-so\n");
}

TEST(ChildProcessTest, EnvironmentWithReplacesAndAdds) {
  ::setenv("QUILLET_TEST_A", "old", 1);
  // One name is already in our environment, the other is given twice. The new value replaces the
  // inherited one and the later of the two wins, so each name has a single entry and a lookup
  // cannot find an old value first.
  const std::vector<std::string> environment =
      EnvironmentWith({"QUILLET_TEST_A=new", "QUILLET_TEST_B=first", "QUILLET_TEST_B=added"});
  ::unsetenv("QUILLET_TEST_A");
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "QUILLET_TEST_A=new"), 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "QUILLET_TEST_A=old"), 0);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "QUILLET_TEST_B=added"), 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "QUILLET_TEST_B=first"), 0);
}

// An ignored or blocked signal of ours must not reach the child as such.
TEST(ChildProcessTest, SignalsStartAtTheirDefaults) {
  // exec puts caught signals back to their defaults but keeps ignored ones ignored and the mask as
  // it is, so the child inherits both unless they are reset before it.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
  const RunResult result = RunToEnd(Script("grep -E '^(SigIgn|SigBlk)' /proc/self/status"), 10s);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  std::istringstream lines(result.output);
  std::string name;
  unsigned long long blockedMask = ~0ull, ignoredMask = ~0ull;
  // The status file lists SigBlk before SigIgn, so the first number is the blocked mask; both are
  // hexadecimal.
  ASSERT_TRUE(lines >> name >> std::hex >> blockedMask >> name >> ignoredMask) << result.output;
  EXPECT_EQ(blockedMask, 0u);
  // Signal n is bit n - 1: SIGPIPE is 13 on Linux, so the bit is 0x1000. Only this bit is looked
  // at, as the test process may have been started with other signals ignored.
  EXPECT_EQ(ignoredMask & (1ull << (SIGPIPE - 1)), 0u) << result.output;
}

TEST(ChildProcessTest, ANewSessionHasNoTerminalAndItsOwnGroup) {
  for (const ChildGroup group : {ChildGroup::Own, ChildGroup::NewSession}) {
    // Fields 5 and 6 are the process group and the session. $$ is the shell's own pid, while cut
    // runs as another process. Splitting at spaces works because the shell's name in field 2 has
    // none.
    SpawnRequest request = Script("cut -d' ' -f5,6 /proc/$$/stat");
    request.group = group;
    ChildProcess child;
    ASSERT_EQ(child.Start(request), 0);
    quillet_common::posix::UniqueFd output = child.TakeOutput();
    std::string text;
    // The output is read to its end before the wait, so the child cannot be stuck on a full pipe
    // while we wait for it.
    ASSERT_TRUE(ReadAll(output.get(), text));
    child.Wait();
    std::istringstream words(text);
    pid_t pgid = 0, sid = 0;
    ASSERT_TRUE(words >> pgid >> sid) << text;
    EXPECT_EQ(pgid, child.pid());
    // Both kinds lead a group of their own, but only a new session also has the child's pid as its
    // session id.
    EXPECT_EQ(sid == child.pid(), group == ChildGroup::NewSession);
  }
}

TEST(ChildProcessTest, WaitsWithATimeLimitAndKills) {
  ChildProcess child;
  ASSERT_EQ(child.Start(Script("exec sleep 30")), 0);
  EXPECT_GE(child.pidfd(), 0);
  const auto start = std::chrono::steady_clock::now();
  // Running out of time is no end: the child goes on, and there is no exit code yet.
  EXPECT_FALSE(child.WaitFor(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(child.ended());
  EXPECT_EQ(child.ExitCode(), std::nullopt);
  child.Signal(SIGTERM);
  EXPECT_TRUE(child.WaitFor(5s));
  // A child ended by a signal gives 128 plus its number, as a shell does: 128 + 15 = 143 for
  // SIGTERM.
  EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
  EXPECT_EQ(child.pidfd(), -1);
}

TEST(ChildProcessTest, TheOwnerLeavesNoChildBehind) {
  pid_t running = 0;
  pid_t ended = 0;
  {
    ChildProcess child;
    ASSERT_EQ(child.Start(Script("exec sleep 30")), 0);
    running = child.pid();
    ChildProcess quick;
    ASSERT_EQ(quick.Start(Script("exit 3")), 0);
    ended = quick.pid();
    // The move takes the child along and leaves quick without one, so only moved can wait for it
    // and has its exit code.
    ChildProcess moved = std::move(quick);
    EXPECT_FALSE(quick.started());
    EXPECT_TRUE(moved.WaitFor(5s));
    EXPECT_EQ(moved.ExitCode(), 3);
  }
  EXPECT_FALSE(ProcessExists(running));  // killed and reaped: not even a zombie is left
  EXPECT_FALSE(ProcessExists(ended));
}

TEST(ChildProcessTest, AChildMeantToOutliveItsOwnerIsLeftRunning) {
  pid_t pid = 0;
  {
    ChildProcess child;
    SpawnRequest request = Script("exec sleep 30");
    request.endPolicy = EndPolicy::LeaveRunning;
    ASSERT_EQ(child.Start(request), 0);
    pid = child.pid();
  }
  EXPECT_TRUE(ProcessExists(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  // Nobody has reaped this child, so the test kills it and collects it here; otherwise it would
  // stay as a zombie.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace quillet_test
