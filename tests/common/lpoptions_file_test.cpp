#include "common/posix/lpoptions_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/posix/file_io.h"
#include "support/child_process.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using quillet_common::posix::EditLpoptionsFile;
using quillet_common::posix::IsLpoptionsWord;
using quillet_common::posix::OthersCanReadLpoptions;
using quillet_common::posix::ReadRegularFile;
using quillet_common::posix::WithDestination;
using quillet_common::posix::WithoutDestination;

struct DestinationCase {
  std::string name;
  std::string before;
  std::string withPreset;     // after WithDestination("Q/run", "a=1 b=2")
  std::string withoutPreset;  // after WithoutDestination("Q/run")
};

// The preset's line goes to the top and an older one for the same name is dropped, while the other
// bytes stay, even a missing last line end. Names are compared whole and without regard to case:
// "dest q/RUN old=1" is the line of Q/run, but "Dest Q" and "Dest Q/runner" are not. A Default
// line is left alone even when it names the preset.
const std::vector<DestinationCase> kDestinationCases = {
    {"empty_file", "", "Dest Q/run a=1 b=2\n", ""},
    {"other_lines_kept_byte_for_byte", "Default Q\r\nDest Q copies=2\n# note\n",
     "Dest Q/run a=1 b=2\nDefault Q\r\nDest Q copies=2\n# note\n",
     "Default Q\r\nDest Q copies=2\n# note\n"},
    {"last_line_without_its_end", "Dest Other x=y", "Dest Q/run a=1 b=2\nDest Other x=y",
     "Dest Other x=y"},
    {"the_old_line_replaced_whatever_its_case", "dest q/RUN old=1\nDest Q/other c=3\n",
     "Dest Q/run a=1 b=2\nDest Q/other c=3\n", "Dest Q/other c=3\n"},
    {"the_queue_itself_and_a_longer_instance_kept", "Dest Q\nDest Q/runner z=1\n",
     "Dest Q/run a=1 b=2\nDest Q\nDest Q/runner z=1\n", "Dest Q\nDest Q/runner z=1\n"},
    {"a_default_line_of_the_preset_kept", "Default Q/run\n", "Dest Q/run a=1 b=2\nDefault Q/run\n",
     "Default Q/run\n"},
};

class DestinationLinesTest : public testing::TestWithParam<DestinationCase> {};

TEST_P(DestinationLinesTest, SetsAndRemovesOnlyThePresetsLine) {
  const DestinationCase& c = GetParam();
  EXPECT_EQ(WithDestination(c.before, "Q/run", "a=1 b=2"), c.withPreset);
  bool changed = false;
  EXPECT_EQ(WithoutDestination(c.before, "Q/run", changed), c.withoutPreset);
  // The flag has to tell whether a line was really taken out: false for the empty text, true where
  // "dest q/RUN" was there.
  EXPECT_EQ(changed, c.before != c.withoutPreset);
  // Adding and then removing does not bring back the text from before where an older line of the
  // preset was replaced; it gives the text without the preset.
  EXPECT_EQ(WithoutDestination(c.withPreset, "Q/run", changed), c.withoutPreset);
  EXPECT_TRUE(changed);
}

INSTANTIATE_TEST_SUITE_P(Cases, DestinationLinesTest, testing::ValuesIn(kDestinationCases),
                         [](const auto& info) { return info.param.name; });

TEST(LpoptionsWordTest, RefusesWhatWouldBreakOrExtendALine) {
  EXPECT_TRUE(IsLpoptionsWord("Corvane_PDF_Printer"));
  EXPECT_TRUE(IsLpoptionsWord("Custom.595.3x420.0", true));
  // The second argument allows '=' inside the word; the list below has the same "a=b" without it,
  // and there it is refused.
  EXPECT_TRUE(IsLpoptionsWord("a=b", true));
  for (const char* bad :
       {"", "two words", "tab\there", "line\nend", "quote\"", "it's", "back\\", "del\x7f", "a=b"})
    EXPECT_FALSE(IsLpoptionsWord(bad)) << bad;
}

// The file's folder and the file, with the modes given; its path.
std::string MakeLpoptions(const TempDir& dir, mode_t folderMode, mode_t fileMode) {
  const std::string folder = dir.path() + "/.cups";
  // create_directories leaves a folder that exists as it is, and modes given at creation are cut
  // by the umask. The explicit chmod makes the modes exact, also when a test calls this again for
  // the same folder.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), folderMode);
  const std::string path = dir.Write(".cups/lpoptions", "Dest Other x=y\n", fileMode);
  ::chmod(path.c_str(), fileMode);
  return path;
}

TEST(OthersCanReadLpoptionsTest, OnlyAReadableFileInAnOpenFolderIsReadable) {
  TempDir dir;
  EXPECT_FALSE(OthersCanReadLpoptions(dir.path() + "/missing/lpoptions"));
  EXPECT_FALSE(OthersCanReadLpoptions(dir.path() + "/lpoptions-not-there"));
  EXPECT_TRUE(OthersCanReadLpoptions(MakeLpoptions(dir, 0755, 0644)));
  // The file's own mode would let others read it, but they cannot pass through a folder with mode
  // 0700.
  EXPECT_FALSE(OthersCanReadLpoptions(MakeLpoptions(dir, 0700, 0644)));
  EXPECT_FALSE(OthersCanReadLpoptions(MakeLpoptions(dir, 0755, 0600)));
}

TEST(EditLpoptionsFileTest, KeepsTheModeFollowsASymlinkAndMakesAMissingFilePrivate) {
  TempDir dir;
  const std::string real = MakeLpoptions(dir, 0700, 0640);
  const std::string link = dir.path() + "/linked-lpoptions";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  std::string reason;
  // Always reports a change, so each edit with it has to write the file.
  const auto add = [](std::string_view text, bool& changed) {
    changed = true;
    return WithDestination(text, "Q/run", "a=1");
  };
  ASSERT_TRUE(EditLpoptionsFile(link, add, reason)) << reason;
  std::string text;
  mode_t mode = 0;
  ASSERT_TRUE(ReadRegularFile(real, text, &mode));
  EXPECT_EQ(text, "Dest Q/run a=1\nDest Other x=y\n");
  EXPECT_EQ(mode, 0640u);
  // Putting a new file at the link's own path would have replaced the link, so the edit has to
  // resolve it first.
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  const std::string fresh = dir.path() + "/home/.cups/lpoptions";
  // Only the folder above is made here; .cups and the file have to come from the edit.
  std::filesystem::create_directories(dir.path() + "/home");
  ASSERT_TRUE(EditLpoptionsFile(fresh, add, reason)) << reason;
  ASSERT_TRUE(ReadRegularFile(fresh, text, &mode));
  EXPECT_EQ(text, "Dest Q/run a=1\n");
  EXPECT_EQ(mode, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat((dir.path() + "/home/.cups").c_str(), &folder), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // Nothing changed: the file is not rewritten.
  struct stat before {
  }, after{};
  ::stat(fresh.c_str(), &before);
  ASSERT_TRUE(EditLpoptionsFile(
      fresh,
      [](std::string_view t, bool& changed) {
        changed = false;
        return std::string(t);
      },
      reason));
  ::stat(fresh.c_str(), &after);
  // A new file renamed over the old one would have another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(EditLpoptionsFileTest, ConcurrentEditorsKeepEachOthersLines) {
  TempDir dir;
  const std::string path = MakeLpoptions(dir, 0700, 0600);
  constexpr int kEditors = 16;
  constexpr int kRounds = 20;
  std::vector<pid_t> editors;
  for (int e = 0; e < kEditors; ++e) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The forked child must leave by _exit on each path: returning from here would run the rest of
    // the test a second time and destroy its copy of dir, which the parent still uses.
    if (pid == 0) {
      const std::string mine = "Q/e" + std::to_string(e);
      std::string reason;
      // Each round adds this editor's line and takes it out again; the last round leaves it.
      for (int round = 0; round < kRounds; ++round) {
        // With 20 rounds, rounds 0 to 18 add and remove the line, and round 19 leaves it with
        // r=19.
        const bool last = round + 1 == kRounds;
        if (!EditLpoptionsFile(
                path,
                [&](std::string_view text, bool& changed) {
                  changed = true;
                  return WithDestination(text, mine, "r=" + std::to_string(round));
                },
                reason) ||
            (!last && !EditLpoptionsFile(
                          path,
                          [&](std::string_view text, bool& changed) {
                            // The flag comes from the removal itself, true only if this editor's
                            // line was still there.
                            return WithoutDestination(text, mine, changed);
                          },
                          reason)))
          ::_exit(1);
      }
      ::_exit(0);
    }
    editors.push_back(pid);
  }
  for (const pid_t pid : editors) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text;
  ASSERT_TRUE(ReadRegularFile(path, text));
  // New lines go in at the top, so the line that was there first has to be the last one still.
  EXPECT_TRUE(text.ends_with("Dest Other x=y\n")) << text;
  for (int e = 0; e < kEditors; ++e) {
    const std::string line = "Dest Q/e" + std::to_string(e) + " r=" + std::to_string(kRounds - 1);
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << " lost:\n" << text;
  }
  // 16 editors' lines and the first one make 17; more would mean that a removed or replaced line
  // came back.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kEditors + 1) << text;
}

}  // namespace
}  // namespace quillet_test
