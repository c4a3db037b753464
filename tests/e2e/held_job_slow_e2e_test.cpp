// A BatchConvert job that cannot go on ends the run as the inactivity rule ends an idle one, with
// a line that says why: a job waiting in a stopped queue after the inactivity limit, a job whose
// (stopped) queue is deleted at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/sample_pdf.h"

namespace quillet_test {
namespace {

class HeldJobSlowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(printer_.ready()) << printer_.why();
    // Every queue the job may go to: the printer's own and its pool's members.
    std::istringstream queues(printer_.cupsd().RunClient("/usr/bin/lpstat", {"-e"}).out);
    for (std::string queue; std::getline(queues, queue);) {
      const ChildResult stopped = printer_.cupsd().RunClient("/usr/sbin/cupsdisable", {queue});
      ASSERT_EQ(stopped.exitStatus, 0) << queue << ": " << stopped.err;
    }
  }

  ChildResult Convert() const {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    const std::string input = printer_.files().Write("in.pdf", MakePdf(1));
    const std::string config = printer_.files().Write(
        "config.json", "{\"input-file\": \"" + input + "\", \"output-file\": \"" +
                           printer_.files().path() + "/out.pdf\", \"printing-method\": 1}");
    return RunChild(bin + "/sdk_standin",
                    {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                    WithEnvironment(printer_.environment(), 180));
  }

  InstalledPrinter printer_;
};

// Nobody starts the queue again: after the limit the job is cancelled and the run says why.
TEST_F(HeldJobSlowTest, AJobInAStoppedQueueEndsTheRunAfterTheInactivityLimit) {
  const ChildResult ended = Convert();
  EXPECT_EQ(ended.exitStatus, 255) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("nothing happened for 120 seconds: the queue '"), std::string::npos)
      << ended.out;
  EXPECT_NE(ended.out.find("' is stopped; the job is pending"), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("Quillet Status: InactivityTimeout\n"), std::string::npos) << ended.out;
  EXPECT_EQ(printer_.cupsd().RunClient("/usr/bin/lpstat", {"-W", "not-completed", "-o"}).out, "")
      << "the stuck job was left in its queue";
}

TEST_F(HeldJobSlowTest, AJobWhoseStoppedQueueIsDeletedEndsTheRunAtOnce) {
  std::future<ChildResult> run = std::async(std::launch::async, [this] { return Convert(); });
  std::string job;
  for (int tries = 0; tries < 200 && job.empty(); ++tries) {
    job = printer_.cupsd().RunClient("/usr/bin/lpstat", {"-W", "not-completed", "-o"}).out;
    if (job.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(job, "");
  const std::string id = job.substr(0, job.find(' '));
  const std::string queue = id.substr(0, id.rfind('-'));
  ASSERT_EQ(printer_.cupsd().RunClient("/usr/sbin/lpadmin", {"-x", queue}).exitStatus, 0);
  const ChildResult ended = run.get();
  EXPECT_EQ(ended.exitStatus, 255) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("the queue '" + queue + "' is gone"), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("Quillet Status: InactivityTimeout\n"), std::string::npos) << ended.out;
}

}  // namespace
}  // namespace quillet_test
