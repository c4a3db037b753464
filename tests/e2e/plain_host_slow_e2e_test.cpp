// Print commands that print late or fail after printing: the run follows the job it sent through
// the print system to the end, as long as the inactivity limit allows (each case takes 35 to
// 45 s, hence an executable labelled slow of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plain_host.h"

namespace quillet_test {
namespace {

class LatePrintTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(host_.ready()) << host_.why();
  }

  // The queues of the server: the printer's and its pool's members.
  std::vector<std::string> Queues() const {
    std::vector<std::string> queues;
    const std::string listed = host_.Client("/usr/bin/lpstat", {"-p"}).out;
    const std::regex printer("(^|\n)printer (\\S+)");
    for (std::sregex_iterator it(listed.begin(), listed.end(), printer), end; it != end; ++it)
      queues.push_back((*it)[2]);
    return queues;
  }

  PlainHost host_;
};

// The job is queued, and the command fails afterwards.
TEST_F(LatePrintTest, ACommandThatSubmitsThenExits3) {
  host_.PrintQdocWith("lp \"$1\"; exit 3");
  EXPECT_TRUE(EndedDone(host_.Convert("in.qdoc", {}, 90)));
}

// The same with the job held in stopped queues when the command fails: the run finds it in the
// print server, waits, and follows it once the queues start again.
TEST_F(LatePrintTest, ACommandThatSubmitsToAStoppedQueueThenExits3) {
  host_.PrintQdocWith("lp \"$1\"; exit 3");
  const std::vector<std::string> queues = Queues();
  ASSERT_FALSE(queues.empty());
  for (const std::string& queue : queues)
    ASSERT_EQ(host_.Client("/usr/sbin/cupsdisable", {queue}).exitStatus, 0);
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const std::string& queue : queues)
      host_.Client("/usr/sbin/cupsenable", {queue});
  });
  const ChildResult run = host_.Convert("in.qdoc", {}, 90);
  starter.join();
  EXPECT_TRUE(EndedDone(run));
  EXPECT_NE(run.out.find("Quillet Warning: The print command for '"), std::string::npos) << run.out;
}

// A launcher that leaves a process behind, which prints when the command has long ended well.
TEST_F(LatePrintTest, ACommandThatPrintsAfter35Seconds) {
  host_.PrintQdocWith("(sleep 35; lp \"$1\") >/dev/null 2>&1 &");
  EXPECT_TRUE(EndedDone(host_.Convert("in.qdoc", {}, 120)));
}

// The job waits in a stopped queue until somebody starts it again.
TEST_F(LatePrintTest, AStoppedQueueStartedAfter40Seconds) {
  host_.PrintQdocWith("lp \"$1\"");
  const std::vector<std::string> queues = Queues();
  ASSERT_FALSE(queues.empty());
  for (const std::string& queue : queues)
    ASSERT_EQ(host_.Client("/usr/sbin/cupsdisable", {queue}).exitStatus, 0);
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::seconds(40));
    for (const std::string& queue : queues)
      host_.Client("/usr/sbin/cupsenable", {queue});
  });
  const ChildResult run = host_.Convert("in.qdoc", {}, 120);
  starter.join();
  EXPECT_TRUE(EndedDone(run));
}

}  // namespace
}  // namespace quillet_test
