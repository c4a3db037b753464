// The fault table: one row per way a run can be broken from outside, through the real module,
// installer, driver plugin and backend on a private print server. Every row must end promptly,
// say why, and leave nothing behind: no listener socket or claim in the spool folder, no
// temporary file beside the output, no shared-memory object of the run, no process the module
// started, no job of the run in the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/scripted_queue.h"
#include "fault_support.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/hostile_pdf.h"
#include "support/installed_printer.h"
#include "support/named_case.h"
#include "support/sample_pdf.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using Clock = std::chrono::steady_clock;
constexpr const char* kQueue = PDF_PRINTER_QUEUE;

class FaultRun;

// Who starts the module: the module itself from a configuration file, or quillet-convert (the
// host) with its shared region.
enum class Starter { Module, Host };

struct FaultCase {
  const char* what;
  Starter starter;
  int method;                                        // 1 BatchConvert, 2 LaunchProcessToPrint
  const char* inputName;                             // the input file's name in the run's folder
  std::function<std::string()> input;                // its content
  std::function<bool(FaultRun&)> prepare = nullptr;  // before the start; false: row skipped
  std::function<void(FaultRun&)> inject;             // waits for the moment and breaks the run
  double endsWithin;                                 // seconds from the fault to the end
  int exitStatus;                                    // of the process started (128 + N: signal N)
  std::vector<const char*> reason;                   // each somewhere in the output
  bool serverLeft = true;                            // the print server still runs afterwards
  bool keepsOutput = false;                          // the run makes its PDF all the same
  bool leftForTheNextRun = false;    // what it leaves in the spool, the next run's listener sweeps
  double jobGoneWithin = 20;         // seconds after the run's end until its print job is gone
  const char* pendingFix = nullptr;  // why the row is not yet whole
};

// One run of the table: the installed printer, the run's folder and the started process.
class FaultRun : public testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(printer_.ready()) << printer_.why();
    outDir = printer_.files().path() + "/out";
    std::filesystem::create_directory(outDir);
  }

  void TearDown() override {
    if (mounted)
      ::umount2(outDir.c_str(), MNT_DETACH);
  }

 public:
  std::string Path(const std::string& name) const { return printer_.files().path() + "/" + name; }
  std::string Bin(const std::string& name) const {
    return TestEnv("QUILLET_TEST_BIN_DIR") + "/" + name;
  }
  std::string output() const { return outDir + "/doc.pdf"; }

  // The names in the queue's listener folder that end in .sock or .claim.
  std::string LeftInSpool() const {
    std::string left;
    std::error_code error;
    const std::filesystem::path folder = printer_.cupsd().spoolDir() + "/" + kQueue;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".sock") || name.ends_with(".claim"))
        left += name + " ";
    }
    return left;
  }

  // Every file in the output folder but the output itself.
  std::string BesideTheOutput() const {
    std::string left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(outDir, error)) {
      if (entry.path() != output())
        left += entry.path().filename().string() + " ";
    }
    return left;
  }

  std::string JobsNotCompleted() const {
    // Every queue's: the printer's own and its pool's members (each job shown as "<queue>-<id>").
    return printer_.cupsd().RunClient("/usr/bin/lpstat", {"-W", "not-completed", "-o"}).out;
  }

  // The module: the started process itself, or the host's child that carries a region.
  pid_t FindModule() {
    if (GetParam().starter == Starter::Module)
      return started->pid();
    for (const pid_t child : ChildrenOf(started->pid())) {
      if (!RegionGuidOf(child).empty())
        return child;
    }
    return 0;
  }

  // The GUID of the module's region, read from its descriptors (the names may be gone).
  std::string GuidFromDescriptors(pid_t pid) const {
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      const std::size_t at = target.find("atMemMap_");
      if (at != std::string::npos)
        return target.substr(at + 9, 36);
    }
    return "";
  }

  // Waits until a job of the run is in the server; a run that ends first fails the row at once.
  void WaitForJob() {
    const std::string stat = "/proc/" + std::to_string(module) + "/stat";
    bool seen = false;
    WaitUntil(
        [&] {
          seen = JobsNotCompleted().find(kQueue) != std::string::npos;
          // Gone, or ended and not yet reaped.
          const std::string state = ReadFile(stat);
          return seen || state.empty() || state.find(") Z") != std::string::npos;
        },
        30);
    ASSERT_TRUE(seen) << "no job of the run was seen in the server\n"
                      << started->out() << started->err() << printer_.cupsd().ErrorLog();
  }

  // The print server's process (a child of ours).
  pid_t ServerPid() const {
    for (const pid_t child : ChildrenOf(::getpid())) {
      if (ReadFile("/proc/" + std::to_string(child) + "/comm") == "cupsd\n")
        return child;
    }
    return 0;
  }

  // Lets what the run left in the spool folder age past the sweep's limit, then starts another
  // module (waiting for outside jobs) and stops it once its listener is up.
  void StartTheNextRun() {
    timespec then{};
    clock_gettime(CLOCK_REALTIME, &then);
    then.tv_sec -= 60;
    const timespec times[2] = {then, then};
    std::error_code error;
    const std::string folder = printer_.cupsd().spoolDir() + "/" + kQueue;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    const std::string config = printer_.files().Write(
        "next.json", "{\"output-file\": \"" + Path("next.pdf") + "\", \"printing-method\": 3}");
    Background next(Bin("QuilletModule"), {"--config-file=" + config}, printer_.environment(),
                    Path("next.out"));
    EXPECT_TRUE(WaitUntil([&] { return next.out().find("ReadyToPrint") != std::string::npos; }, 20))
        << next.out() << next.err();
    ::kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.WaitFor(10), 255) << next.out();
  }

  InstalledPrinter printer_;
  std::string outDir;
  bool mounted = false;
  std::unique_ptr<Background> started;
  pid_t module = 0;
  std::string guid;
  std::set<pid_t> moduleChildren;  // every child of the module seen during the run
};

// Whether the process has ended (gone, or a zombie that holds no descriptors any more).
bool Ended(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status)
    return true;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0)
      return line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
  }
  return false;
}

TEST_P(FaultRun, EndsPromptlySaysWhyAndLeavesNothing) {
  const FaultCase& c = GetParam();
  if (c.prepare && !c.prepare(*this))
    GTEST_SKIP() << "needs root (mounts of its own)";
  const SubreaperScope reaper;
  const std::string input = printer_.files().Write(c.inputName, c.input());
  std::vector<std::string> environment = printer_.environment();
  if (c.starter == Starter::Module) {
    const std::string config = printer_.files().Write(
        "config.json", "{\"output-file\": \"" + output() + "\", \"input-file\": \"" + input +
                           "\", \"printing-method\": " + std::to_string(c.method) + "}");
    started = std::make_unique<Background>(Bin("QuilletModule"),
                                           std::vector<std::string>{"--config-file=" + config},
                                           environment, Path("run.out"));
  } else {
    started = std::make_unique<Background>(
        Bin("quillet-convert"),
        std::vector<std::string>{"--module=" + Bin("QuilletModule"), "-v", "--method",
                                 c.method == 1 ? "batch" : "launch", input, "-o", output()},
        environment, Path("run.out"));
  }
  ASSERT_GT(started->pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return (module = FindModule()) != 0; }, 10)) << started->err();
  WaitUntil([&] { return !(guid = GuidFromDescriptors(module)).empty() || Ended(module); }, 10);
  // A run that fails at once (a print command that fails straight away) may be over before its
  // descriptors were seen: then there is no run's object to look for in /dev/shm below.
  ASSERT_TRUE(!guid.empty() || Ended(module)) << "the module's region was never seen";

  c.inject(*this);
  const auto faulted = Clock::now();
  std::optional<int> status;
  WaitUntil(
      [&] {
        for (const pid_t child : ChildrenOf(module))
          moduleChildren.insert(child);
        return (status = started->WaitFor(0)).has_value();
      },
      c.endsWithin + 30);
  const double took = std::chrono::duration<double>(Clock::now() - faulted).count();
  ASSERT_TRUE(status.has_value()) << "the run did not end";
  // A module whose host died is our orphan now: it must end by itself.
  if (module != started->pid() && *status == 128 + SIGKILL) {
    EXPECT_TRUE(ReapWithin(module, 5).has_value()) << "the module outlived its host";
  }
  const std::string said = started->out() + started->err();
  EXPECT_LE(took, c.endsWithin) << said;
  EXPECT_EQ(*status, c.exitStatus) << said;
  for (const char* text : c.reason)
    EXPECT_NE(said.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << said;

  if (c.leftForTheNextRun)
    StartTheNextRun();
  EXPECT_TRUE(WaitUntil([&] { return LeftInSpool().empty(); }, 2)) << LeftInSpool();
  EXPECT_EQ(BesideTheOutput(), "");
  EXPECT_EQ(std::filesystem::exists(this->output()), c.keepsOutput);
  if (!guid.empty()) {
    EXPECT_EQ(ShmObjectsOf(guid), "");
  }
  // The module's children: reaped by it, or reparented to us when it ended; none may be left.
  std::string stillRunning;
  for (const pid_t child : moduleChildren) {
    if (!GoneWithin(child, 3))
      stillRunning += CommandLineOf(child) + "; ";
  }
  EXPECT_EQ(stillRunning, "");
  if (c.serverLeft) {
    EXPECT_TRUE(WaitUntil([&] { return JobsNotCompleted().empty(); }, c.jobGoneWithin))
        << JobsNotCompleted();
  }
}

// Faults.
void KillServer(FaultRun& run) {
  run.WaitForJob();
  ASSERT_EQ(::kill(run.ServerPid(), SIGKILL), 0);
}
void DeleteQueue(FaultRun& run) {
  run.WaitForJob();
  // The queue the job is on: the printer's own, or the member of its pool that took it.
  const std::string jobs = run.JobsNotCompleted();
  const std::string job = jobs.substr(0, jobs.find(' '));
  const std::string queue = job.substr(0, job.rfind('-'));
  const ChildResult removed = run.printer_.cupsd().RunClient("/usr/sbin/lpadmin", {"-x", queue});
  ASSERT_EQ(removed.exitStatus, 0) << removed.err;
}
std::function<void(FaultRun&)> SignalModule(int sig) {
  return [sig](FaultRun& run) {
    run.WaitForJob();
    ASSERT_EQ(::kill(run.module, sig), 0);
  };
}
void KillHost(FaultRun& run) {
  run.WaitForJob();
  ASSERT_EQ(::kill(run.started->pid(), SIGKILL), 0);
}
void Nothing(FaultRun&) {}
bool StopServer(FaultRun& run) {
  return ::kill(run.ServerPid(), SIGKILL) == 0;
}

// Shrinks the host's region to nothing once the module has it open, through the host's own
// descriptor (its name may already be gone).
void ShrinkRegion(FaultRun& run) {
  run.WaitForJob();
  std::error_code error;
  const std::string folder = "/proc/" + std::to_string(run.started->pid()) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.find("/atMemMap_" + run.guid) == std::string::npos)
      continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
    return;
  }
  FAIL() << "the host's region was not found among its descriptors";
}

// The output folder on a tmpfs of its own: 64 KiB, or mounted read-only.
std::function<bool(FaultRun&)> MountOutput(const char* options) {
  return [options](FaultRun& run) {
    if (::geteuid() != 0)
      return false;
    run.mounted = ::mount("quillet-test", run.outDir.c_str(), "tmpfs", 0, options) == 0;
    return run.mounted;
  };
}
bool ReadOnlyOutput(FaultRun& run) {
  if (::geteuid() != 0)
    return ::chmod(run.outDir.c_str(), 0500) == 0;
  if (!MountOutput("size=64k")(run))
    return false;
  return ::mount(nullptr, run.outDir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

std::string SlowPs() {
  return SlowPostScript();
}
std::string LargePdf() {
  return MakePdf(3000);
}
std::string Empty() {
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultRun,
    testing::Values(
        // The job the server had already handed to the backend still arrives whole.
        FaultCase{.what = "print_server_killed_mid_job",
                  .starter = Starter::Module,
                  .method = 1,
                  .inputName = "slow.ps",
                  .input = SlowPs,
                  .inject = KillServer,
                  .endsWithin = 10,
                  .exitStatus = 0,
                  .reason = {"Status: Done, JobID: 1, Pages printed: 2"},
                  .serverLeft = false,
                  .keepsOutput = true},
        FaultCase{.what = "print_server_gone_before_the_job",
                  .starter = Starter::Module,
                  .method = 1,
                  .inputName = "slow.ps",
                  .input = SlowPs,
                  .prepare = StopServer,
                  .inject = Nothing,
                  .endsWithin = 10,
                  .exitStatus = 253,
                  .reason = {"Error:"},
                  .serverLeft = false},
        FaultCase{.what = "queue_deleted",
                  .starter = Starter::Module,
                  .method = 1,
                  .inputName = "slow.ps",
                  .input = SlowPs,
                  .inject = DeleteQueue,
                  .endsWithin = 5,
                  .exitStatus = 255,
                  .reason = {"Error:"}},
        FaultCase{.what = "module_sigterm",
                  .starter = Starter::Host,
                  .method = 1,
                  .inputName = "slow.ps",
                  .input = SlowPs,
                  .inject = SignalModule(SIGTERM),
                  .endsWithin = 3,
                  .exitStatus = 1,
                  .reason = {"stopped by signal 15"}},
        FaultCase{.what = "module_sigint",
                  .starter = Starter::Host,
                  .method = 1,
                  .inputName = "slow.ps",
                  .input = SlowPs,
                  .inject = SignalModule(SIGINT),
                  .endsWithin = 3,
                  .exitStatus = 1,
                  .reason = {"stopped by signal 2"}},
        FaultCase{.what = "module_sigkill",
                  .starter = Starter::Host,
                  .method = 1,
                  .inputName = "slow.ps",
                  .input = SlowPs,
                  .inject = SignalModule(SIGKILL),
                  .endsWithin = 3,
                  .exitStatus = 1,
                  .reason = {"killed by SIGKILL"},
                  .leftForTheNextRun = true,
                  // Nobody is left to cancel the job: the backend fails it once the module's
                  // socket is gone, and CUPS aborts it when its filters have ended (the slow
                  // PostScript keeps Ghostscript busy for seconds, far longer on a loaded or
                  // sanitizer-built machine).
                  .jobGoneWithin = 90},
        FaultCase{.what = "host_sigkill",
                  .starter = Starter::Host,
                  .method = 1,
                  .inputName = "slow.ps",
                  .input = SlowPs,
                  .inject = KillHost,
                  .endsWithin = 3,
                  .exitStatus = 128 + SIGKILL,
                  .reason = {}},
        FaultCase{.what = "output_folder_full",
                  .starter = Starter::Module,
                  .method = 1,
                  .inputName = "large.pdf",
                  .input = LargePdf,
                  .prepare = MountOutput("size=64k"),
                  .inject = Nothing,
                  .endsWithin = 10,
                  .exitStatus = 255,
                  .reason = {"No space left on device"}},
        FaultCase{.what = "output_folder_unwritable",
                  .starter = Starter::Module,
                  .method = 1,
                  .inputName = "small.pdf",
                  .input = [] { return MakePdf(1); },
                  .prepare = ReadOnlyOutput,
                  .inject = Nothing,
                  .endsWithin = 10,
                  .exitStatus = 255,
                  .reason = {"Read-only file system"}},
        // A document beyond the layout's budgets is refused before memory is spent on it.
        FaultCase{
            .what = "pdf_over_the_page_budget",
            .starter = Starter::Module,
            .method = 1,
            .inputName = "many.pdf",
            .input = [] { return ManyPagesPdf(20001); },
            .inject = Nothing,
            .endsWithin = 10,
            .exitStatus = 255,
            .reason = {"the job's PDF could not be laid out", "The PDF has more than 20000 pages"}},
        // Printed by a launched command instead: the job comes in from outside, and the
        // driver's failure must reach the run all the same.
        FaultCase{.what = "output_folder_full_launched",
                  .starter = Starter::Module,
                  .method = 2,
                  .inputName = "large.pdf",
                  .input = LargePdf,
                  .prepare = MountOutput("size=64k"),
                  .inject = Nothing,
                  .endsWithin = 10,
                  .exitStatus = 255,
                  .reason = {"Warning: the PDF could not be written", "No space left on device"}},
        FaultCase{.what = "output_folder_unwritable_launched",
                  .starter = Starter::Module,
                  .method = 2,
                  .inputName = "small.pdf",
                  .input = [] { return MakePdf(1); },
                  .prepare = ReadOnlyOutput,
                  .inject = Nothing,
                  .endsWithin = 10,
                  .exitStatus = 255,
                  .reason = {"Warning: the PDF could not be written", "Read-only file system"}},
        FaultCase{.what = "unreadable_pdf_launched",
                  .starter = Starter::Module,
                  .method = 2,
                  .inputName = "broken.pdf",
                  .input = [] { return std::string("%PDF-1.4\nnot a PDF at all\n%%EOF\n"); },
                  .inject = Nothing,
                  .endsWithin = 10,
                  .exitStatus = 255,
                  .reason = {"Warning: the job's PDF could not be laid out"}},
        FaultCase{.what = "page_tree_too_deep_launched",
                  .starter = Starter::Module,
                  .method = 2,
                  .inputName = "deep.pdf",
                  .input = [] { return DeepPageTreePdf(100000); },
                  .inject = Nothing,
                  .endsWithin = 10,
                  .exitStatus = 255,
                  .reason = {"Warning: the job's PDF could not be laid out",
                             "nested more than 1000 levels"}},
        FaultCase{.what = "launched_command_fails",
                  .starter = Starter::Module,
                  .method = 2,
                  .inputName = "empty.txt",
                  .input = Empty,
                  .inject = Nothing,
                  .endsWithin = 10,
                  .exitStatus = 255,
                  .reason = {"Error:"}},
        FaultCase{.what = "region_shrunk",
                  .starter = Starter::Host,
                  .method = 1,
                  .inputName = "slow.ps",
                  .input = SlowPs,
                  .inject = ShrinkRegion,
                  .endsWithin = 30,
                  .exitStatus = 1,
                  .reason = {"reported no finished job"}}),
    [](const auto& info) { return std::string(info.param.what); });

// A driver that fires more job events from inside the module's data call: the events are
// queued and handled once the call has returned, and the run ends at the first job's end.
TEST(FaultTable, ReentrantDriverEndsTheRunCleanly) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ScriptedQueue queue;
  ASSERT_TRUE(queue.ready()) << queue.why();
  const auto start = Clock::now();
  const ChildResult run =
      queue.RunWithConfig("after 50ms: 2 5\non method 124: 6 5; 4 5; 2 6; 9 6\n",
                          "\"get-output-pdf-inmemory\": true, \"printing-method\": 3", 20);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << queue.Log();
  EXPECT_EQ(run.out, "Quillet Status: ReadyToPrint\n") << queue.Log();
}

}  // namespace
}  // namespace quillet_test
