// The host's region and lock objects for real: what other users and the documents' files get
// from them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_run.h"
#include "support/child_process.h"

namespace quillet_host_test {
namespace {

using quillet_test::ChildResult;
using quillet_test::RunChild;
using quillet_test::TempDir;

// The permission bits of `path`, or -1 when it cannot be read.
int ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Sixteen conversions at once make sixteen regions while modules are being started: every PDF
// gets the mode the user's umask gives it, never one widened by a moment of umask 0.
TEST(HostRegionUmask, ParallelConversionsKeepTheUsersUmask) {
  constexpr int kDocs = 16;
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const int expected = 0666 & ~static_cast<int>(mask);
    for (int round = 0; round < 3; ++round) {
      TempDir dir;
      std::vector<std::string> args = {"--module=" + StandinPath(), "-j", "16", "-o", dir.path()};
      for (int i = 0; i < kDocs; ++i)
        args.push_back(dir.Write("d" + std::to_string(i) + ".txt", ""));
      const mode_t previous = ::umask(mask);
      const ChildResult r = RunChild(ConvertPath(), args);
      ::umask(previous);
      ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
      for (int i = 0; i < kDocs; ++i) {
        const std::string pdf = dir.path() + "/d" + std::to_string(i) + ".pdf";
        EXPECT_EQ(ModeOf(pdf), expected)
            << pdf << " under umask 0" << std::oct << mask << ", round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace quillet_host_test
