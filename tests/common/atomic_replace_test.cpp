/*
 * Replaces files in temporary folders and reads back the content, the mode and the folder's
 * listing. The new content goes into a temporary file beside the target, which is then renamed
 * over it, so the listing shows whether that file went away after a success and after a failed
 * rename. A failure returns false and leaves the failed step and the system's text in the reason.
 */
#include "common/posix/atomic_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/posix/file_io.h"
#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_common::posix::ReadRegularFile;
using quillet_common::posix::ReplaceFileAtomically;

// The names in the folder, to see that no temporary file stays behind.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // The directory iterator gives its entries in no set order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicReplaceTest, ReplacesTheContentWithTheModeGiven) {
  TempDir dir;
  // The old text is longer than the new one, so writing over it in place without cutting it would
  // leave a tail. Its mode differs from the one asked for, so a kept mode would show as 0644.
  const std::string path = dir.Write("settings.conf", "old content that is longer\n", 0644);
  std::string reason;
  ASSERT_TRUE(ReplaceFileAtomically(path, "new\n", 0600, reason)) << reason;
  std::string text;
  mode_t mode = 0;
  ASSERT_TRUE(ReadRegularFile(path, text, &mode));
  EXPECT_EQ(text, "new\n");
  EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.conf"});
}

TEST(AtomicReplaceTest, CreatesAFileThatWasNotThere) {
  TempDir dir;
  const std::string path = dir.path() + "/new.txt";
  std::string reason;
  ASSERT_TRUE(ReplaceFileAtomically(path, "", 0640, reason)) << reason;
  // Starts filled, so that an empty file has to clear it.
  std::string text = "x";
  ASSERT_TRUE(ReadRegularFile(path, text));
  EXPECT_EQ(text, "");
}

// A link at the path is replaced by the file; what it pointed to stays as it was.
TEST(AtomicReplaceTest, ReplacesALinkItselfNotItsTarget) {
  TempDir dir;
  const std::string target = dir.Write("target", "kept");
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string reason;
  ASSERT_TRUE(ReplaceFileAtomically(link, "new", 0644, reason)) << reason;
  std::string text;
  ASSERT_TRUE(ReadRegularFile(target, text));
  EXPECT_EQ(text, "kept");
  struct stat info {};
  // lstat looks at the name itself; stat would follow a link that was still there and report its
  // target as a regular file.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(AtomicReplaceTest, FailsWithTheStepAndReasonLeavingNothingBehind) {
  TempDir dir;
  std::string reason;
  EXPECT_FALSE(ReplaceFileAtomically(dir.path() + "/missing/file", "x", 0644, reason));
  EXPECT_EQ(reason, "cannot create a file in the folder " + dir.path() +
                        "/missing/: No such file or directory");

  // Renaming over a folder fails after the temporary file was written: it must go again.
  const std::string folder = dir.path() + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_FALSE(ReplaceFileAtomically(folder, "x", 0644, reason));
  // The temporary name is a dot, the target's name, another dot and a part not fixed here, hence
  // the search instead of a full comparison.
  EXPECT_NE(reason.find("cannot rename " + dir.path() + "/.folder."), std::string::npos) << reason;
  EXPECT_NE(reason.find(": Is a directory"), std::string::npos) << reason;
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"folder"});
}

}  // namespace
}  // namespace quillet_test
