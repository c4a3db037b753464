// The POSIX elevated launcher against real programs: shell scripts that record what they got,
// and stand-ins for pkexec and sudo that behave as those do.
#include "platform/posix/elevated_launcher_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/text_conversion.h"
#include "platform/posix/unique_fd.h"
#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_common::Utf8ToWide;
using quillet_core::platform::LaunchedProcess;
using quillet_core::platform::LaunchOutcome;
using quillet_core::posix::PosixElevatedLauncher;
using quillet_core::posix::UniqueFd;
using Kind = LaunchOutcome::Kind;
using WaitResult = LaunchedProcess::WaitResult;

// How long a test waits for a script's sign of life before it gives up (a bound, not a figure
// under test).
constexpr auto kPatience = std::chrono::seconds(30);

// A file that does not exist reads as an empty string. Tests rely on this when they compare "args"
// with "" to show that the program never ran.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until `path` exists and is not empty.
bool AwaitFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat info {};
    // Existence alone is not enough: the shell creates the file when it sets up the redirection,
    // before the command has written anything to it.
    if (::stat(path.c_str(), &info) == 0 && info.st_size > 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for the program to end, one second at a time.
WaitResult WaitToEnd(LaunchedProcess& process) {
  // Gives up after 30 waits and then returns TimedOut. Any other result, including a declined
  // elevation, ends the loop at once.
  WaitResult result = WaitResult::TimedOut;
  for (int i = 0; i < 30 && result == WaitResult::TimedOut; ++i)
    result = process.Wait(1000);
  return result;
}

class PosixElevatedLauncherTest : public testing::Test {
 protected:
  // A failure is only recorded here, since the framework's fatal assertions return from the
  // function and cannot be used in a constructor.
  PosixElevatedLauncherTest() { EXPECT_EQ(::mkfifo(Path("go").c_str(), 0600), 0); }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Writes an executable shell script.
  std::string Script(const std::string& name, const std::string& body) const {
    return dir_.Write(name, "#!/bin/sh\n" + body, 0755);
  }

  // A script that writes its arguments, each ended by a 0 byte, to "args" (appending).
  std::string ArgumentRecorder(const std::string& name = "record") const {
    // An argument can never contain a 0 byte, so ending each one with it keeps line breaks, blanks
    // and empty arguments apart. The exit code 3 lets a test recognise that this script, and not a
    // program in between, supplied the result.
    return Script(name, "printf '%s\\0' \"$@\" >> " + Path("args") + "\nexit 3\n");
  }

  // Lets a script that reads from the FIFO "go" carry on.
  bool Release() const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // Opening a FIFO for writing would normally block until a reader arrives. With O_NONBLOCK it
      // fails with ENXIO instead, so a script that never gets there costs the test a bounded wait
      // and not a hang.
      UniqueFd fd(::open(Path("go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      // The newline completes the script's "read line".
      if (fd)
        return ::write(fd.get(), "\n", 1) == 1;
      if (errno != ENXIO)
        return false;  // ENXIO: the script has not opened it yet
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The recorded arguments, split at their 0 bytes.
  std::vector<std::string> RecordedArguments() const {
    std::vector<std::string> args;
    const std::string text = ReadFile(Path("args"));
    std::size_t start = 0;
    // Cuts at every 0 byte, so two in a row yield an empty argument. Text after the last one is
    // not returned.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(text.substr(start, end - start));
    }
    return args;
  }

  // The launcher takes UTF-16, so the arguments are converted on the way in and must come out of
  // the script as the same UTF-8 bytes.
  static std::vector<std::u16string> Wide(const std::vector<std::string>& args) {
    std::vector<std::u16string> wide;
    for (const std::string& a : args)
      wide.push_back(Utf8ToWide(a));
    return wide;
  }

  TempDir dir_;
  // Runs the program itself, as a module running as root does.
  PosixElevatedLauncher direct_{PosixElevatedLauncher::Environment{true, ""}};
};

// Arguments that a shell or a joined command line would change.
const std::vector<std::string> kAwkwardArguments = {"/s",
                                                    "Corvane PDF Printer",
                                                    "it's \"quoted\"",
                                                    "",
                                                    "  two  blanks ",
                                                    "$HOME `id` * ;|&",
                                                    "line\nbreak",
                                                    "Dr\xc3\xbc"
                                                    "cker \xe2\x82\xac",
                                                    "--",
                                                    "-n"};

TEST_F(PosixElevatedLauncherTest, FollowsTheProgramToItsExitCode) {
  // The script blocks on opening the FIFO until Release(), so it is certain to be running during
  // the first checks.
  const std::string script = Script("installer", "read line < " + Path("go") + "\nexit 3\n");
  LaunchOutcome launch = direct_.StartElevated(Utf8ToWide(script), {u"/s", u"X"});
  ASSERT_EQ(launch.kind, Kind::Started);
  ASSERT_NE(launch.process, nullptr);

  std::int32_t code = -1;
  // Neither a wait of a second nor one of zero length may report an end yet, and there is no exit
  // code to be had while the program runs.
  EXPECT_EQ(launch.process->Wait(1000), WaitResult::TimedOut);
  EXPECT_EQ(launch.process->Wait(0), WaitResult::TimedOut);
  EXPECT_FALSE(launch.process->ExitCode(code));

  ASSERT_TRUE(Release());
  EXPECT_EQ(WaitToEnd(*launch.process), WaitResult::Exited);
  ASSERT_TRUE(launch.process->ExitCode(code));
  EXPECT_EQ(code, 3);
  // Asking again gives the same answer; the child has been reaped once only.
  EXPECT_EQ(launch.process->Wait(1000), WaitResult::Exited);
  ASSERT_TRUE(launch.process->ExitCode(code));
  EXPECT_EQ(code, 3);
}

TEST_F(PosixElevatedLauncherTest, ReportsAKilledProgramAsFailed) {
  // The shell writes its process id and then replaces itself with sleep through exec. The id stays
  // the same, so the signal hits the very process that the launcher follows.
  const std::string script = Script("installer", "echo $$ > " + Path("pid") + "\nexec sleep 60\n");
  LaunchOutcome launch = direct_.StartElevated(Utf8ToWide(script), {});
  ASSERT_EQ(launch.kind, Kind::Started);
  ASSERT_TRUE(AwaitFile(Path("pid")));
  ASSERT_EQ(::kill(std::stoi(ReadFile(Path("pid"))), SIGKILL), 0);
  EXPECT_EQ(WaitToEnd(*launch.process), WaitResult::Exited);
  std::int32_t code = 0;
  ASSERT_TRUE(launch.process->ExitCode(code));
  // An end by signal is reported the way shells do it, as 128 plus the signal number: 128 + 9 =
  // 137 for SIGKILL.
  EXPECT_EQ(code, 128 + SIGKILL);
}

// The lists are compared as a whole, so an argument that is split, joined, dropped or expanded on
// the way fails the test, and so does a change in their order.
TEST_F(PosixElevatedLauncherTest, PassesArgumentsUnchanged) {
  const std::string script = ArgumentRecorder();
  LaunchOutcome launch = direct_.StartElevated(Utf8ToWide(script), Wide(kAwkwardArguments));
  ASSERT_EQ(launch.kind, Kind::Started);
  ASSERT_EQ(WaitToEnd(*launch.process), WaitResult::Exited);
  EXPECT_EQ(RecordedArguments(), kAwkwardArguments);
}

TEST_F(PosixElevatedLauncherTest, GivesTheProgramNoConsoleNoDescriptorsAndItsOwnGroup) {
  // A descriptor of ours without close-on-exec must not reach the program. It is put high up so
  // that it cannot meet the shell's own descriptors.
  UniqueFd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  // F_DUPFD returns the lowest free descriptor from 47 upwards and leaves close-on-exec off. The
  // script looks for exactly 47, so the test stops if that number was already taken.
  UniqueFd leaky(::fcntl(opened.get(), F_DUPFD, 47));
  ASSERT_EQ(leaky.get(), 47);
  // $(...) runs in a subshell, so /proc/$$ still shows the script's own descriptors.
  const std::string script = Script(
      "installer",
      "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
      "if [ -e /proc/$$/fd/47 ]; then leak=leaked; else leak=closed; fi\n"
      "group=$(cut -d' ' -f5 /proc/$$/stat)\n"
      "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
      "printf '%s\\n' \"$in\" \"$out\" \"$err\" \"$leak\" $$ \"$group\" \"$ignored\" > " +
          Path("out.tmp") + "\nmv " + Path("out.tmp") + " " + Path("out") + "\n");
  // The module ignores SIGPIPE; the program must get the default back.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, so without a reset in the launcher the program
  // would inherit this setting.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  LaunchOutcome launch = direct_.StartElevated(Utf8ToWide(script), {});
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Checked only after the old SIGPIPE handling is back, because a failed assertion leaves the
  // test at once and would otherwise let the change reach later tests.
  ASSERT_EQ(launch.kind, Kind::Started);
  ASSERT_EQ(WaitToEnd(*launch.process), WaitResult::Exited);

  // The seven lines are read in the order in which the script's printf wrote them.
  std::istringstream out(ReadFile(Path("out")));
  std::string in, stdOut, stdErr, leak, pid, group, ignored;
  std::getline(out, in);
  std::getline(out, stdOut);
  std::getline(out, stdErr);
  std::getline(out, leak);
  std::getline(out, pid);
  std::getline(out, group);
  std::getline(out, ignored);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(stdOut, "/dev/null");
  EXPECT_EQ(stdErr, "/dev/null");
  EXPECT_EQ(leak, "closed");
  // Without this check, missing output would leave both the process id and the group empty, and
  // the comparison that follows would pass.
  EXPECT_FALSE(pid.empty());
  // A group number equal to the process id means that the program leads a group of its own, so
  // signals sent to the test's group do not reach it.
  EXPECT_EQ(group, pid);
  // An empty mask would make std::stoull throw, so the test stops here first.
  ASSERT_FALSE(ignored.empty());
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13, so bit 12, or
  // 0x1000, must be clear.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

// The path is made by a function because it depends on the temporary directory, which exists only
// once the test runs. A plain function pointer is enough, as the lambdas capture nothing.
struct RefusedProgram {
  const char* what;
  std::string (*make)(const TempDir&);  // the program's path
  bool zeroCodeUnit;                    // a 0 code unit and more text follow the path
  int errorCode;
};

class PosixElevatedLauncherRefusalTest : public testing::TestWithParam<RefusedProgram> {};

TEST_P(PosixElevatedLauncherRefusalTest, FailsWithTheSystemsErrorCode) {
  TempDir dir;
  const std::string program = GetParam().make(dir);
  for (bool root : {true, false}) {
    // Without root, a pkexec that would run anything must not be reached either.
    dir.Write("bin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    PosixElevatedLauncher launcher(PosixElevatedLauncher::Environment{root, dir.path() + "/bin"});
    std::u16string wide = Utf8ToWide(program);
    // The text before the 0 is a valid executable script. A launcher that cut the path there would
    // start it, so the whole string has to be refused, with EINVAL.
    if (GetParam().zeroCodeUnit)
      wide += std::u16string(1, u'\0') + u"x";
    const LaunchOutcome launch = launcher.StartElevated(wide, {u"/s"});
    EXPECT_EQ(launch.kind, Kind::Failed) << root;
    EXPECT_EQ(launch.errorCode, GetParam().errorCode) << root;
    EXPECT_EQ(launch.process, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PosixElevatedLauncherRefusalTest,
    testing::Values(
        RefusedProgram{"missing", [](const TempDir& d) { return d.path() + "/missing"; }, false,
                       ENOENT},
        RefusedProgram{"not_executable",
                       [](const TempDir& d) { return d.Write("plain", "#!/bin/sh\n", 0644); },
                       false, EACCES},
        RefusedProgram{"directory", [](const TempDir& d) { return d.path(); }, false, EACCES},
        RefusedProgram{"zero_code_unit",
                       [](const TempDir& d) { return d.Write("ok", "#!/bin/sh\n", 0755); }, true,
                       EINVAL}),
    [](const auto& info) { return std::string(info.param.what); });

// Three search paths are tried: an empty one, a relative entry, and an empty entry followed by a
// relative one. None may lead to a helper, and with neither pkexec nor sudo the launch fails with
// ENOENT.
TEST_F(PosixElevatedLauncherTest, FailsWhenNoWayToRootIsFound) {
  const std::string script = ArgumentRecorder();
  // A pkexec reachable only through a relative entry of the search path is not used.
  Script("pkexec", "exec \"$@\"\n");
  const std::string relative =
      std::filesystem::relative(dir_.path(), std::filesystem::current_path()).string();
  for (const std::string& searchPath : {std::string(), relative, std::string(":") + relative}) {
    PosixElevatedLauncher launcher(PosixElevatedLauncher::Environment{false, searchPath});
    const LaunchOutcome launch = launcher.StartElevated(Utf8ToWide(script), {u"/s"});
    EXPECT_EQ(launch.kind, Kind::Failed) << searchPath;
    EXPECT_EQ(launch.errorCode, ENOENT) << searchPath;
  }
  // The recorder would have left at least one 0 byte, so an empty result means that the program
  // was never started.
  EXPECT_EQ(ReadFile(Path("args")), "");
}

TEST_F(PosixElevatedLauncherTest, RunsThroughPkexecAndPassesArgumentsUnchanged) {
  const std::string script = ArgumentRecorder();
  Script("bin/pkexec", "echo \"$1\" > " + Path("pkexec-program") + "\nexec \"$@\"\n");
  // A working sudo entry is put beside pkexec to show which is preferred: its marker file must not
  // exist at the end.
  Script("bin/sudo", "echo used > " + Path("sudo-used") + "\nexit 1\n");
  PosixElevatedLauncher launcher(
      PosixElevatedLauncher::Environment{false, "/nonexistent:" + Path("bin")});
  // The first entry of the search path does not exist and has to be passed over before pkexec is
  // found in the second.
  LaunchOutcome launch = launcher.StartElevated(Utf8ToWide(script), Wide(kAwkwardArguments));
  ASSERT_EQ(launch.kind, Kind::Started);
  EXPECT_EQ(WaitToEnd(*launch.process), WaitResult::Exited);
  std::int32_t code = 0;
  ASSERT_TRUE(launch.process->ExitCode(code));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(ReadFile(Path("pkexec-program")), script + "\n");
  EXPECT_EQ(RecordedArguments(), kAwkwardArguments);
  EXPECT_FALSE(std::filesystem::exists(Path("sudo-used")));
}

// pkexec itself exits with 126 when the user dismisses the dialog and with 127 when authorization
// is not obtained. The launch has already counted as Started by then, so the refusal shows only in
// the result of Wait(). An exit code of 1 is taken as the program's own.
TEST_F(PosixElevatedLauncherTest, TakesPkexecRefusalsForDeclinedElevation) {
  const std::string script = ArgumentRecorder();
  struct Case {
    int pkexecExit;
    WaitResult expected;
  };
  for (const Case& c : {Case{126, WaitResult::ElevationDeclined},
                        Case{127, WaitResult::ElevationDeclined}, Case{1, WaitResult::Exited}}) {
    Script("bin/pkexec", "exit " + std::to_string(c.pkexecExit) + "\n");
    PosixElevatedLauncher launcher(PosixElevatedLauncher::Environment{false, Path("bin")});
    LaunchOutcome launch = launcher.StartElevated(Utf8ToWide(script), {u"/s"});
    ASSERT_EQ(launch.kind, Kind::Started);
    EXPECT_EQ(WaitToEnd(*launch.process), c.expected) << c.pkexecExit;
  }
  // Run directly, a program's own exit code 126 is just an exit code.
  const std::string exits126 = Script("exits126", "exit 126\n");
  LaunchOutcome launch = direct_.StartElevated(Utf8ToWide(exits126), {});
  ASSERT_EQ(launch.kind, Kind::Started);
  EXPECT_EQ(WaitToEnd(*launch.process), WaitResult::Exited);
  EXPECT_EQ(ReadFile(Path("args")), "");
}

TEST_F(PosixElevatedLauncherTest, ChecksSudoCredentialsFirstThenRunsWithoutAsking) {
  const std::string script = ArgumentRecorder();
  // The stand-in logs its own arguments, then runs what follows "-n --".
  Script("bin/sudo",
         "printf '%s ' \"$@\" >> " + Path("sudo-log") + "\necho >> " + Path("sudo-log") +
             "\n[ \"$1\" = -v ] && exit 0\n[ \"$1\" = -n ] && [ \"$2\" = -- ] || exit 99\n"
             "shift 2\nexec \"$@\"\n");
  PosixElevatedLauncher launcher(PosixElevatedLauncher::Environment{false, Path("bin")});
  LaunchOutcome launch = launcher.StartElevated(Utf8ToWide(script), Wide(kAwkwardArguments));
  ASSERT_EQ(launch.kind, Kind::Started);
  EXPECT_EQ(WaitToEnd(*launch.process), WaitResult::Exited);
  std::int32_t code = 0;
  ASSERT_TRUE(launch.process->ExitCode(code));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(RecordedArguments(), kAwkwardArguments);
  // Only the first call is compared: "-v", the blank that printf puts after each argument, and the
  // line break. The second entry holds the awkward arguments, whose own line break would split it.
  EXPECT_EQ(ReadFile(Path("sudo-log")).substr(0, 4), "-v \n");
}

// A failed "-v" is known before the program would be started, so the launch itself reports
// Cancelled and hands out no process. With pkexec, a refusal shows only when waiting.
TEST_F(PosixElevatedLauncherTest, TakesFailedSudoCredentialsForCancellation) {
  const std::string script = ArgumentRecorder();
  Script("bin/sudo", "echo \"$1\" >> " + Path("sudo-log") + "\nexit 1\n");
  PosixElevatedLauncher launcher(PosixElevatedLauncher::Environment{false, Path("bin")});
  const LaunchOutcome launch = launcher.StartElevated(Utf8ToWide(script), {u"/s"});
  EXPECT_EQ(launch.kind, Kind::Cancelled);
  EXPECT_EQ(launch.process, nullptr);
  // Exactly one line means that sudo was not called a second time to run the program.
  EXPECT_EQ(ReadFile(Path("sudo-log")), "-v\n");
  EXPECT_EQ(ReadFile(Path("args")), "");
}

TEST_F(PosixElevatedLauncherTest, LeavesARunningProgramRunningWhenTheHandleGoes) {
  // The script writes its id and then blocks on the FIFO, so it is sure to be running when the
  // handle is destroyed.
  const std::string script =
      Script("installer", "echo $$ > " + Path("pid") + "\nread line < " + Path("go") + "\n");
  LaunchOutcome launch = direct_.StartElevated(Utf8ToWide(script), {});
  ASSERT_EQ(launch.kind, Kind::Started);
  ASSERT_TRUE(AwaitFile(Path("pid")));
  const pid_t pid = std::stoi(ReadFile(Path("pid")));
  // Dropping the handle must neither kill the program nor wait for it, or this line would hang.
  launch.process.reset();

  // Still running, and still ours: it ends when released and can be reaped here.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_TRUE(Release());
  int status = 0;
  // waitpid succeeds only for a child that nobody has reaped yet, so it also shows that the handle
  // left the process alone. WIFEXITED then rules out an end by signal.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(PosixElevatedLauncherTest, ReapsAnEndedProgramWhenTheHandleGoes) {
  const std::string script = Script("installer", "echo $$ > " + Path("pid") + "\n");
  LaunchOutcome launch = direct_.StartElevated(Utf8ToWide(script), {});
  ASSERT_EQ(launch.kind, Kind::Started);
  ASSERT_TRUE(AwaitFile(Path("pid")));
  const pid_t pid = std::stoi(ReadFile(Path("pid")));
  // Wait for the end without reaping, so that the handle finds a zombie.
  siginfo_t info{};
  // WNOWAIT leaves the ended child in place for a later wait. Without it this call would reap the
  // child itself, and the check below would prove nothing about the handle.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  launch.process.reset();
  // With the child already reaped by the handle there is nothing left to wait for, so waitpid
  // returns -1 with ECHILD. A zombie left behind would give its process id instead.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PosixElevatedLauncherDefaultTest, StartsDirectlyWhenRunningAsRoot) {
  // This launcher is built without a given environment, so the test depends on the real user of
  // the process and is skipped for anyone but root.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string script = dir.Write("installer", "#!/bin/sh\nexit 3\n", 0755);
  PosixElevatedLauncher launcher;
  LaunchOutcome launch = launcher.StartElevated(Utf8ToWide(script), {u"/s", u"X"});
  ASSERT_EQ(launch.kind, Kind::Started);
  EXPECT_EQ(WaitToEnd(*launch.process), WaitResult::Exited);
  std::int32_t code = 0;
  ASSERT_TRUE(launch.process->ExitCode(code));
  EXPECT_EQ(code, 3);
}

}  // namespace
}  // namespace quillet_test
