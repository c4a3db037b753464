// The CUPS spooler adapter against no scheduler at all and against a private, real cupsd.
#include "platform/posix/spooler_cups.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/child_process.h"

extern char** environ;

namespace quillet_test {
namespace {

using quillet_impl::posix::CupsSpooler;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";

TEST(CupsSpoolerTest, FindsNoPrinterWhenNoSchedulerAnswers) {
  // A socket path where nothing listens; libcups reads it at its first use.
  TempDir dir;
  ASSERT_EQ(::setenv("CUPS_SERVER", (dir.path() + "/cups.sock").c_str(), 1), 0);
  cupsSetServer(nullptr);  // forget a server read before
  CupsSpooler spooler;
  for (const std::u16string& name :
       {std::u16string(u"Corvane PDF Printer"), std::u16string(u"Corvane_PDF_Printer"),
        std::u16string(u""), std::u16string(u"/"), std::u16string(300, u'x')}) {
    EXPECT_FALSE(spooler.PrinterExists(name));
  }
  // Asked again, it still answers.
  EXPECT_FALSE(spooler.PrinterExists(u"Corvane PDF Printer"));
}

// A scheduler of the test's own, listening on a socket in a temporary folder, with a queue for
// the printer "Corvane PDF Printer".
class PrivateCupsdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kCupsd, X_OK) != 0 || ::access(kLpadmin, X_OK) != 0) {
      GTEST_SKIP() << "cupsd is not installed";
    }
    socket_ = dir_.path() + "/cups.sock";
    for (const char* sub : {"spool", "tmp", "cache", "state"}) {
      ASSERT_EQ(::mkdir((dir_.path() + "/" + sub).c_str(), 0755), 0);
    }
    const std::string conf = dir_.Write("cupsd.conf", "Listen " + socket_ +
                                                          "\n"
                                                          "LogLevel warn\nBrowsing No\n"
                                                          "<Location />\nOrder allow,deny\n"
                                                          "Allow all\n</Location>\n");
    const std::string& d = dir_.path();
    const std::string files = dir_.Write(
        "cups-files.conf", "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nTempDir " + d +
                               "/tmp\nCacheDir " + d + "/cache\nStateDir " + d +
                               "/state\nErrorLog " + d + "/error_log\nAccessLog " + d +
                               "/access_log\nPageLog " + d + "/page_log\nFileDevice Yes\n");
    std::vector<std::string> args = {kCupsd, "-f", "-c", conf, "-s", files};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&cupsd_, kCupsd, nullptr, nullptr, argv.data(), environ), 0);

    // The queue can be added once the scheduler answers.
    const std::vector<std::string> lpadmin = {
        "-p", "Corvane_PDF_Printer", "-D", "Corvane PDF Printer",
        "-v", "file:///dev/null",    "-m", "raw",
        "-E"};
    const ChildOptions options{{"CUPS_SERVER=" + socket_}, "", 30};
    bool added = false;
    for (int i = 0; i < 300 && !added; ++i) {
      struct stat info {};
      if (::stat(socket_.c_str(), &info) == 0) {
        added = RunChild(kLpadmin, lpadmin, options).exitStatus == 0;
      }
      if (!added)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!added)
      GTEST_SKIP() << "the private cupsd did not come up";
    ASSERT_EQ(::setenv("CUPS_SERVER", socket_.c_str(), 1), 0);
    cupsSetServer(nullptr);  // forget a server read before
  }

  void TearDown() override {
    if (cupsd_ > 0) {
      ::kill(cupsd_, SIGTERM);
      ::waitpid(cupsd_, nullptr, 0);
    }
  }

  TempDir dir_;
  std::string socket_;
  pid_t cupsd_ = 0;
};

TEST_F(PrivateCupsdTest, FindsThePrinterByItsQueueName) {
  CupsSpooler spooler;
  EXPECT_TRUE(spooler.PrinterExists(u"Corvane PDF Printer"));
  EXPECT_TRUE(spooler.PrinterExists(u"Corvane_PDF_Printer"));
  EXPECT_FALSE(spooler.PrinterExists(u"Corvane PDF Printer 2"));
  EXPECT_FALSE(spooler.PrinterExists(u""));
}

}  // namespace
}  // namespace quillet_test
