// A host written from the region's layout alone keeps its run however it starts the module, with
// whatever objects an ordinary umask gives it, and with a region larger than the record needs;
// an object that other users may write is refused with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plain_host.h"

namespace quillet_test {
namespace {

struct PlainHostCase {
  const char* what;
  std::vector<std::string> args;  // the stand-in's options
};

void PrintTo(const PlainHostCase& c, std::ostream* os) {
  *os << c.what;
}

class PlainHostTest : public testing::TestWithParam<PlainHostCase> {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(host_.ready()) << host_.why();
  }
  PlainHost host_;
};

TEST_P(PlainHostTest, TheRunEndsDone) {
  EXPECT_TRUE(EndedDone(host_.Convert("in.pdf", GetParam().args)));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PlainHostTest,
    testing::Values(
        // However the host starts the module: the run is the module's own.
        PlainHostCase{"started_directly", {}},
        PlainHostCase{"started_from_a_thread_that_ends", {"--start=thread"}},
        PlainHostCase{"started_through_a_shell_that_does_not_wait", {"--start=shell"}},
        // Our host library asks the module to end with it; the thread that started it may go.
        PlainHostCase{"stopping_with_a_host_whose_thread_ended",
                      {"--start=thread", "--stop-with-host"}},
        // What shm_open(mode) gives under the usual umasks.
        PlainHostCase{"mode_0600_umask_022", {"--mode=0600", "--umask=022"}},
        PlainHostCase{"mode_0660_umask_002", {"--mode=0660", "--umask=002"}},
        PlainHostCase{"mode_0664_umask_002", {"--mode=0664", "--umask=002"}},
        PlainHostCase{"mode_0666_umask_002_gives_0664", {"--mode=0666", "--umask=002"}},
        PlainHostCase{"mode_0666_umask_022_gives_0644", {"--mode=0666", "--umask=022"}},
        PlainHostCase{"mode_0666_umask_077_gives_0600", {"--mode=0666", "--umask=077"}},
        PlainHostCase{"mode_0664_umask_077", {"--mode=0664", "--umask=077"}},
        // A region larger than header and record.
        PlainHostCase{"region_of_4_kib", {"--region-size=4096"}},
        PlainHostCase{"region_of_2_mib", {"--region-size=2097152"}}),
    [](const auto& info) { return std::string(info.param.what); });

// Objects anybody may write: refused before anything is read, with the load's line and the
// reason after it.
TEST(PlainHostRefusalTest, AWorldWritableRegionIsRefusedWithItsReason) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  PlainHost host;
  ASSERT_TRUE(host.ready()) << host.why();
  const ChildResult run = host.Convert("in.pdf", {"--mode=0666", "--umask=000"});
  EXPECT_EQ(run.exitStatus, 254) << run.out;
  EXPECT_NE(run.out.find("Quillet Error: Failed to open memory map for communutation (or config) "
                         "using the provided id '"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("' is refused: other users may write it (mode 0666).\n"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace quillet_test
