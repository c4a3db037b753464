// The warm office pool against a stand-in suite that fails in each way a suite can (the fault
// table), and against the real office suite on documents the test makes with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/posix/child_process.h"
#include "common/posix/program_search.h"
#include "office_pool.h"
#include "office_pool_wire.h"
#include "protocol/office_suite.h"
#include "support/named_case.h"
#include "support/scoped_temp_dir.h"
#include "support/test_user.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using namespace std::chrono_literals;
using quillet_printer::OfficePool;
using quillet_printer::OfficePoolOptions;

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // With no line to read, the process is gone and already reaped.
  if (!std::getline(stat, line))
    return true;
  // The state letter follows the program name in parentheses, and the name may itself hold spaces
  // or parentheses. The last one is therefore searched for: in "42 (a) b) Z 1" the Z stands two
  // places after it.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits (a while at most) for every pid in the file to have ended; the ones still running.
std::vector<pid_t> StillRunning(const std::string& record) {
  // The record is read once, before the waiting starts. A missing or empty record gives no pids
  // and so an empty result.
  std::vector<pid_t> pids;
  std::ifstream file(record);
  for (pid_t pid; file >> pid;)
    pids.push_back(pid);
  std::vector<pid_t> running;
  // At most 100 rounds of 50 ms, about five seconds, and less as soon as nothing runs.
  for (int step = 0; step < 100; ++step) {
    // Rebuilt in each round, so the result holds just the processes alive at the last look.
    running.clear();
    for (pid_t pid : pids)
      if (!Ended(pid))
        running.push_back(pid);
    if (running.empty())
      break;
    std::this_thread::sleep_for(50ms);
  }
  return running;
}

struct FaultCase {
  const char* name;
  const char* mode;
  const char* reason;  // what the error says
};

class OfficePoolFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OfficePoolFaults, KillsTheInstanceTriesOnceMoreAndSaysWhy) {
  const FaultCase& fault = GetParam();
  ScopedTempDir dir;
  const std::string record = dir.path() + "/pids";
  ::setenv("OFFICE_STANDIN_RECORD", record.c_str(), 1);
  const std::string input = dir.Write("a.odt", "PK");
  {
    OfficePoolOptions options;
    options.command = {OFFICE_STANDIN, fault.mode};
    options.instances = 1;
    // The limits appear in the reasons of the table below, "1500 ms" and "256 MiB" (256 shifted
    // left by 20 bits, in bytes). Change them together.
    options.startLimit = 1500ms;
    options.documentLimit = 1500ms;
    options.memoryLimit = std::size_t{256} << 20;
    options.profileRoot = dir.path() + "/profiles";
    OfficePool pool(options);
    const auto result = pool.Convert(input, dir.path() + "/a.pdf");
    EXPECT_FALSE(result.converted);
    EXPECT_EQ(result.attempts, 2);
    EXPECT_EQ(pool.instancesStarted(), 2);
    EXPECT_NE(result.error.find(fault.reason), std::string::npos) << result.error;
    // Each instance went with everything it started, and its profile with it.
    EXPECT_TRUE(StillRunning(record).empty());
    std::error_code ec;
    // With an error code, is_empty returns false on failure, so the folder must exist as well as
    // be empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/profiles", ec));
  }
  ::unsetenv("OFFICE_STANDIN_RECORD");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a.pdf"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OfficePoolFaults,
    ::testing::Values(FaultCase{"crashes", "crash", "exited with status 3"},
                      FaultCase{"never_listens", "silent", "did not finish within 1500 ms"},
                      FaultCase{"never_answers", "hang", "did not finish within 1500 ms"},
                      FaultCase{"grows", "grow", "past its limit of 256 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGKILL leaves the pool's process no chance to run a destructor or handler, so its suites have
// to end without its help.
TEST(OfficePoolFaults, NothingOutlivesAPoolThatIsKilledOutright) {
  ScopedTempDir dir;
  const std::string record = dir.path() + "/pids";
  const pid_t owner = ::fork();
  // The child owns the pool. It leaves by _exit, since returning would carry it on into the
  // remaining tests as a second test runner.
  if (owner == 0) {
    ::setenv("OFFICE_STANDIN_RECORD", record.c_str(), 1);
    OfficePoolOptions options;
    options.command = {OFFICE_STANDIN, "hang"};
    options.startLimit = 60s;
    options.profileRoot = dir.path() + "/profiles";
    OfficePool pool(options);
    pool.Convert(dir.path() + "/none.odt", dir.path() + "/none.pdf");
    ::_exit(0);
  }
  for (int step = 0; step < 100 && !std::filesystem::exists(record); ++step)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // Without a record StillRunning would find no pids and the next check would pass on nothing.
  ASSERT_TRUE(std::filesystem::exists(record));
  EXPECT_TRUE(StillRunning(record).empty());
}

// ---- the real suite ----------------------------------------------------------------------

std::string OutputOf(const std::vector<std::string>& argv) {
  // Only the piped output comes back, not the exit status, so a program that failed shows up as
  // text the caller does not find.
  quillet_common::posix::SpawnRequest request;
  request.argv = argv;
  request.output = quillet_common::posix::ChildStream::Pipe;
  return quillet_common::posix::RunToEnd(request, 120s).output;
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Each test gets its own folder for the made documents, the profiles and the PDFs. A skip in SetUp
// keeps the test body from running.
class RealOffice : public ::testing::Test {
 protected:
  void SetUp() override {
    soffice_ = quillet_common::posix::FindProgramBeside(
        quillet_protocol::OFFICE_PROGRAMS,
        quillet_protocol::OfficeComponentLibrary(quillet_protocol::OfficeComponent::Writer));
    if (soffice_.empty())
      GTEST_SKIP() << "LibreOffice is not installed";
  }

  // Makes a document of the extension from HTML with the suite itself.
  std::string Make(const std::string& html, const std::string& extension) {
    const std::string source = dir_.Write("source.html", html);
    // The maker has a profile of its own, because a suite process locks its profile and the pool's
    // instances use others.
    OutputOf({soffice_, "-env:UserInstallation=file://" + dir_.path() + "/maker", "--headless",
              "--convert-to", extension, "--outdir", dir_.path(), source});
    // The file's ending is the part before the colon: "docx:MS Word 2007 XML" gives source.docx.
    // Without a colon find returns npos and the whole extension is kept.
    return dir_.path() + "/source." + extension.substr(0, extension.find(':'));
  }

  OfficePoolOptions Options() {
    OfficePoolOptions options;
    options.command = {soffice_};
    // With a single instance, instancesStarted() counts replacements and not parallel starts.
    options.instances = 1;
    options.profileRoot = dir_.path() + "/profiles";
    return options;
  }

  std::string soffice_;
  ScopedTempDir dir_;
};

TEST_F(RealOffice, ConvertsDocumentsWithTheirPagesTextAndLinks) {
  const std::string html =
      "<html><body><h1>Warm heading</h1><p>First page text. <a href=\"https://example.org/x\">a "
      "link</a></p><p style=\"page-break-before: always\">Second page text.</p></body></html>";
  const std::string odt = Make(html, "odt");
  const std::string docx = Make(html, "docx:MS Word 2007 XML");
  OfficePool pool(Options());
  for (const std::string& input : {odt, docx}) {
    SCOPED_TRACE(input);
    const std::string pdf = input + ".pdf";
    const auto result = pool.Convert(input, pdf);
    ASSERT_TRUE(result.converted) << result.error;
    const std::string info = OutputOf({"/usr/bin/pdfinfo", pdf});
    // The spaces are pdfinfo's own column padding and must match exactly. Two pages come from the
    // forced break before the second paragraph.
    EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
    // The suite's default paper (A4 or Letter), upright.
    EXPECT_TRUE(info.find("595.3") != std::string::npos ||
                info.find("612 x 792") != std::string::npos)
        << info;
    // The dash sends the text to standard output, where OutputOf picks it up.
    const std::string text = OutputOf({"/usr/bin/pdftotext", pdf, "-"});
    EXPECT_NE(text.find("First page text."), std::string::npos);
    EXPECT_NE(text.find("Second page text."), std::string::npos);
    EXPECT_NE(ReadAll(pdf).find("https://example.org/x"), std::string::npos) << "the link";
  }
  EXPECT_EQ(pool.instancesStarted(), 1) << "one warm instance for both";
}

// Here the suite is healthy and the document is at fault, so one attempt is enough and the
// instance stays. The fault table above expects two.
TEST_F(RealOffice, RefusesWhatTheSuiteCannotOpenWithoutATryOnAFreshInstance) {
  OfficePool pool(Options());
  const auto result = pool.Convert(dir_.path() + "/missing.odt", dir_.path() + "/missing.pdf");
  EXPECT_FALSE(result.converted);
  EXPECT_EQ(result.attempts, 1);
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(pool.instancesStarted(), 1);
}

TEST_F(RealOffice, RecyclesAnInstanceAfterItsDocuments) {
  const std::string odt = Make("<p>Recycled</p>", "odt");
  OfficePoolOptions options = Options();
  // Two documents per instance and three conversions: the first instance takes two, a second one
  // takes the third.
  options.documentsPerInstance = 2;
  OfficePool pool(options);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.Convert(odt, dir_.path() + "/r" + std::to_string(i) + ".pdf").converted);
  EXPECT_EQ(pool.instancesStarted(), 2);
}

// ---- the service -------------------------------------------------------------------------

// A request sent to the socket; the answer's bytes ("" when the pool closed without one).
std::string Ask(const std::string& socket, const quillet_printer::OfficePoolRequest& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Differs from "" on purpose: a connection that could not be made must not pass for a pool
    // that closed without answering.
    return "no connection";
  }
  // The pool may close before the request is sent. MSG_NOSIGNAL then keeps SIGPIPE from ending the
  // test, and the read below yields the empty answer.
  const std::string bytes = quillet_printer::EncodeRequest(request);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[512];
  // Reads until the pool closes the connection, which marks the end of the answer.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Runs the pool as a separate program, since its socket, its check of the caller and its shutdown
// on a signal belong to the process. The order matters: the modes are checked before the test
// loosens them, and SIGTERM comes last.
TEST(OfficePoolService, ServesItsOwnUserAloneAndEndsItsSuitesWithIt) {
  ScopedTempDir dir;
  const std::string runtime = dir.path() + "/runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const std::string socket = quillet_printer::OfficePoolSocketPath(runtime.c_str());
  const std::string record = dir.path() + "/pids";
  quillet_common::posix::ChildProcess service;
  quillet_common::posix::SpawnRequest request;
  request.argv = {OFFICE_POOL_PROGRAM, "--office", OFFICE_STANDIN_CRASH_WRAPPER};
  request.environment = quillet_common::posix::EnvironmentWith(
      {"XDG_RUNTIME_DIR=" + runtime, "OFFICE_STANDIN_RECORD=" + record});
  ASSERT_EQ(service.Start(request), 0);
  // The socket appearing is the sign that the service is up; the wait is about five seconds at
  // most.
  for (int step = 0; step < 100 && !std::filesystem::exists(socket); ++step)
    std::this_thread::sleep_for(50ms);
  struct stat info {};
  // lstat looks at the path itself and would not follow a symbolic link.
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Our own request gets an answer (the stand-in crashes: an error that says so).
  const quillet_printer::OfficePoolRequest convert{dir.path() + "/a.odt", dir.path() + "/a.pdf",
                                                   ""};
  const std::string answer = Ask(socket, convert);
  // The length is given because the string would otherwise stop before the zero byte that follows
  // the word. rfind from position 0 tests for a prefix.
  EXPECT_EQ(answer.rfind(std::string("error\0", 6), 0), 0u) << answer;
  EXPECT_NE(answer.find("exited with status 3"), std::string::npos) << answer;

  // Another user gets nothing, even where the folder and socket let it in.
  std::string why;
  auto other = TestUser::Create(why);
  // Where no second user can be created, this part is left out and the rest still runs.
  if (other) {
    // Opens each step of the path to the other user, so that the refusal has to come from the pool
    // and not from file modes.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((runtime + "/quillet").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
    const pid_t child = other->Fork([&] {
      const std::string bytes = Ask(socket, convert);
      // The child reports through its exit status: 0 when nothing came back. A failed connection
      // is not empty and so counts as a failure.
      return bytes.empty() ? 0 : 1;
    });
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFEXITED comes first so that a child ended by a signal is not taken for status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user was answered";
  }

  // SIGTERM is an orderly end: status 0, the socket removed and no suite left running.
  service.Signal(SIGTERM);
  EXPECT_TRUE(service.WaitFor(30s));
  EXPECT_EQ(service.ExitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(StillRunning(record).empty());
}

}  // namespace
}  // namespace quillet_test
