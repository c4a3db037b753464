#include "common/posix/program_search.h"

#include "common/posix/executable_path.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"

namespace quillet_test {
namespace {

using quillet_common::posix::FindOnSearchPath;
using quillet_common::posix::FindProgramBeside;
using quillet_common::posix::ResolveProgram;

// Two folders with a program "tool", one with a file "tool" nobody may run and one with a
// folder "tool"; the current folder holds a "tool" too.
class ProgramSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = root_.path() + "/first";
    second_ = root_.path() + "/second";
    plain_ = root_.path() + "/plain";
    folder_ = root_.path() + "/folder";
    root_.Write("first/tool", "#!/bin/sh\n", 0755);
    root_.Write("second/tool", "#!/bin/sh\n", 0755);
    root_.Write("plain/tool", "#!/bin/sh\n", 0644);
    root_.Write("folder/tool/inside", "");
    root_.Write("tool", "#!/bin/sh\n", 0755);
  }

  ScopedTempDir root_;  // also the working directory
  std::string first_, second_, plain_, folder_;
};

TEST_F(ProgramSearchTest, TakesTheFirstRunnableFileInAnAbsoluteFolder) {
  struct Case {
    std::string searchPath;
    std::string found;
  };
  const std::vector<Case> cases = {
      {first_ + ":" + second_, first_ + "/tool"},
      {second_ + "/:" + first_, second_ + "/tool"},
      {plain_ + ":" + folder_ + ":" + second_, second_ + "/tool"},
      {plain_ + ":" + folder_, ""},
      // The current folder counts neither as an empty entry nor as a relative one.
      {":" + second_, second_ + "/tool"},
      {"", ""},
      {":.::first", ""},
      {".:" + first_, first_ + "/tool"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindOnSearchPath("tool", c.searchPath), c.found) << "PATH=" << c.searchPath;
}

TEST_F(ProgramSearchTest, ANameWithASlashIsNotSearchedFor) {
  // The root joined with this name is a runnable file, so it is the slash alone that makes the
  // result empty.
  EXPECT_EQ(FindOnSearchPath("first/tool", root_.path()), "");
  EXPECT_EQ(FindOnSearchPath("", first_), "");
}

TEST_F(ProgramSearchTest, ResolvesAPathItselfAndANameOnPath) {
  {
    const ScopedEnv path("PATH", plain_ + ":" + second_);
    EXPECT_EQ(ResolveProgram("tool"), second_ + "/tool");
    // The path comes back as given, not made absolute.
    EXPECT_EQ(ResolveProgram("./tool"), "./tool");
    EXPECT_EQ(ResolveProgram(plain_ + "/tool"), "");
    EXPECT_EQ(ResolveProgram(folder_ + "/tool"), "");
  }
  // With PATH unset the lookup still has to succeed. The expected text needs a system with sh in
  // /usr/bin, and an answer of /bin/sh would fail.
  const ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(ResolveProgram("sh"), "/usr/bin/sh");
}

// A program counts only when its installation holds the companion file, looked for beside the
// program a link leads to.
TEST_F(ProgramSearchTest, FindsTheFirstProgramWhoseInstallationHoldsTheCompanion) {
  root_.Write("first/part.so", "");
  std::filesystem::create_symlink(first_ + "/tool", root_.path() + "/plain/link");
  constexpr std::string_view names[] = {"tool", "link"};
  const struct {
    std::string searchPath;
    std::string_view companion;
    std::string found;
  } cases[] = {
      {first_, "part.so", first_ + "/tool"},
      {second_, "part.so", ""},
      {second_ + ":" + first_, "part.so", ""},  // a name counts where the search finds it
      {second_ + ":" + plain_, "part.so", plain_ + "/link"},  // through the link
      {first_, "other.so", ""},
  };
  for (const auto& c : cases) {
    const ScopedEnv path("PATH", c.searchPath);
    EXPECT_EQ(FindProgramBeside(names, c.companion), c.found) << "PATH=" << c.searchPath;
  }
}

TEST(ExecutablePathTest, IsThisTestProgramsOwnFile) {
  const std::string self = quillet_common::posix::ExecutablePath();
  // Ties the test to the binary's name: built under another name than common_tests, it fails here.
  EXPECT_TRUE(self.ends_with("/common_tests")) << self;
  EXPECT_TRUE(quillet_common::posix::IsRunnableFile(self));
}

}  // namespace
}  // namespace quillet_test
