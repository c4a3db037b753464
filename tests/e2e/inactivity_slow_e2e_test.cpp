// The full inactivity limit of a whole module run: no job ever comes, so the run ends on the
// first activity tick more than 120 s after ReadyToPrint (between 120 and 130 s).
#include <gtest/gtest.h>

#include "scripted_queue.h"
#include "settings/status.h"

namespace quillet_test {
namespace {

TEST(InactivitySlowTest, ARunWithNoJobEndsAfterTheInactivityLimit) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ScriptedQueue queue;
  ASSERT_TRUE(queue.ready()) << queue.why();
  const ChildResult run = queue.Run("", 0, 180);
  EXPECT_EQ(run.exitStatus, 255) << run.out << run.err;
  EXPECT_EQ(run.out,
            "Quillet Status: ReadyToPrint\n"
            "Quillet Status: InactivityTimeout\n"
            "sdk: module exit 255\n" +
                queue.Record(quillet_protocol::InactivityTimeout, 0, 0, 0))
      << run.err;
}

}  // namespace
}  // namespace quillet_test
