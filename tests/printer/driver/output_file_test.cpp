// The driver's output file against real file systems: nothing is seen at the path until the
// file is whole, a file replaced keeps its mode, and a writer that fails or is killed midway
// leaves nothing beside the output.
#include "output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using quillet_printer::OutputFile;
using quillet_printer::WriteOutputFile;

// Gives bare file names in whatever order the directory iterator yields them, so a caller that
// expects more than one name has to sort first. Hidden files are listed too and only "." and ".."
// are left out, so an empty result means that the folder holds nothing at all.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Follows symbolic links and drops the file type bits, keeping the permission, setuid, setgid and
// sticky bits. A path that cannot be read gives 0, the same as a file without any permissions.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Looks at the folder between two writes rather than just at the path, so a temporary name beside
// the output would fail the test as well.
TEST(OutputFileTest, NothingIsAtThePathOrBesideItUntilTheFileIsWhole) {
  TempDir dir;
  const std::string path = dir.path() + "/out.pdf";
  OutputFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, error)) << error;
  EXPECT_TRUE(file.unnamed()) << "this file system has unnamed files";
  ASSERT_TRUE(file.Write("%PDF-1.4\n", error)) << error;
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{});
  ASSERT_TRUE(file.Write("%%EOF\n", error)) << error;
  ASSERT_TRUE(file.Commit(error)) << error;
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out.pdf"});
  EXPECT_EQ(ReadFile(path), "%PDF-1.4\n%%EOF\n");
  // The mask can only be read by setting another, so it is put back at once. With a mask of 022
  // the new file must have 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(ModeOf(path), 0666 & ~mask);
}

// Only a regular file, or nothing, is replaced: a FIFO, socket or device node would be lost,
// and a symbolic link is replaced itself, never what it points to.
TEST(OutputFileTest, RefusesWhatIsNotARegularFileAndLeavesItAsItWas) {
  TempDir dir;
  const std::string target = dir.Write("target.pdf", "kept");
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/link-to-file").c_str()), 0);
  // The link's target is relative and is resolved from the link's own folder, so it leads to the
  // FIFO made above.
  ASSERT_EQ(::symlink("fifo", (dir.path() + "/link-to-fifo").c_str()), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/folder").c_str(), 0700), 0);
  // The node of /dev/full, made in the scratch folder: only root may make one.
  const bool device =
      ::mknod((dir.path() + "/device").c_str(), S_IFCHR | 0600, ::makedev(1, 7)) == 0;
  struct Case {
    const char* name;
    const char* error;  // nullptr: written
    // 0 stands for a path where lstat finds nothing, as under the folder "missing", which is never
    // made.
    mode_t typeAfter;   // what the path is afterwards
  };
  const Case cases[] = {
      {"fifo", "is not a regular file", S_IFIFO},
      {"device", "is not a regular file", S_IFCHR},
      {"link-to-fifo", "is not a regular file", S_IFLNK},
      {"folder", "is a folder", S_IFDIR},
      {"missing/out.pdf", "cannot create a file in the folder", 0},
      {"link-to-file", nullptr, S_IFREG},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "device" && !device) {
      std::cout << "device node case skipped: mknod needs root\n";
      continue;
    }
    const std::string path = dir.path() + "/" + c.name;
    std::string error;
    const bool written = WriteOutputFile(path, "%PDF-1.4\n", error);
    EXPECT_EQ(written, c.error == nullptr) << c.name << ": " << error;
    // The row that is written has a null reason, which must not reach find().
    if (c.error != nullptr) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    // lstat looks at the link itself. With stat, "link-to-fifo" would show as a FIFO, and
    // "link-to-file" would show as a regular file even if the link were still there and had been
    // written through.
    struct stat after {};
    const bool there = ::lstat(path.c_str(), &after) == 0;
    EXPECT_EQ(there ? after.st_mode & S_IFMT : 0, c.typeAfter) << c.name;
  }
  // The link's target still holds its old text, while the link's own path now reads as the new
  // file: the link was replaced, not followed.
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_EQ(ReadFile(dir.path() + "/link-to-file"), "%PDF-1.4\n");
  std::vector<std::string> names = Entries(dir.path());
  // The listing comes in no set order, so it is sorted to match the expected names, which are
  // written in sorted order. "device" sorts before "fifo" and so goes in at the front.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"fifo", "folder", "link-to-fifo", "link-to-file",
                                       "target.pdf"};
  if (device)
    expected.insert(expected.begin(), "device");
  EXPECT_EQ(names, expected) << "something was left beside the outputs";
}

// First an output is destroyed without a commit, which must leave the old content. Then a whole
// write replaces it, and the mode must still be 0640 rather than the one a new file gets from the
// umask.
TEST(OutputFileTest, AReplacedFileKeepsItsModeAndItsContentUntilTheCommit) {
  TempDir dir;
  const std::string path = dir.Write("out.pdf", "old", 0640);
  // chmod is not subject to the umask, so the file has exactly 0640 before the test relies on it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  {
    OutputFile discarded;
    std::string error;
    ASSERT_TRUE(discarded.Open(path, error)) << error;
    ASSERT_TRUE(discarded.Write("never", error)) << error;
  }
  EXPECT_EQ(ReadFile(path), "old");
  std::string error;
  ASSERT_TRUE(WriteOutputFile(path, "new", error)) << error;
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out.pdf"});
}

// A writer killed halfway (SIGKILL: no destructor runs) leaves no file of its own behind.
TEST(OutputFileTest, AWriterKilledMidwayLeavesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/out.pdf";
  const pid_t child = ::fork();
  // The child must never return into the test runner, where it would carry on with the tests as a
  // second process. It ends by the signal, or by _exit if opening or writing fails.
  if (child == 0) {
    OutputFile file;
    std::string error;
    if (file.Open(path, error) && file.Write(std::string(1 << 20, 'x'), error))
      ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  // Waiting first makes sure that the writer is gone before the folder is listed. The check of the
  // signal then rules out a child that exited with 1 because it never got as far as writing 1 MiB,
  // since an empty folder would prove nothing in that case.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{});
}

struct BadFolderCase {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* what;
  const char* mountOptions;  // of a tmpfs of its own
  bool readOnly;
  const char* reason;
};

class OutputFileFolderTest : public testing::TestWithParam<BadFolderCase> {};

TEST_P(OutputFileFolderTest, FailsWithTheReasonAndLeavesNothing) {
  const BadFolderCase& c = GetParam();
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to mount a file system of its own";
  TempDir dir;
  const std::string folder = dir.path() + "/out";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::mount("quillet-test", folder.c_str(), "tmpfs", 0, c.mountOptions), 0);
  const std::string path = folder + "/out.pdf";
  if (c.readOnly) {
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  }
  std::string error;
  // 256 KiB is four times the 64 KiB that the mounted file system can hold, so the write cannot
  // fit in the "full" case. In the "read_only" case the size does not matter.
  EXPECT_FALSE(WriteOutputFile(path, std::string(256 * 1024, 'x'), error));
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  // Has to be listed while the file system is still mounted: after the unmount the path shows the
  // empty folder underneath, and the check would pass whatever had been left.
  EXPECT_EQ(Entries(folder), std::vector<std::string>{});
  ::umount2(folder.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, OutputFileFolderTest,
    testing::Values(BadFolderCase{"full", "size=64k", false, "No space left on device"},
                    BadFolderCase{"read_only", "size=64k", true, "Read-only file system"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace quillet_test
