// The POSIX per-user settings store: where a key's file lies, what emptying keeps, and real
// files rewritten in a configuration folder of the test's own.
#include "platform/posix/user_settings_posix.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/text_conversion.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace quillet_test {
namespace {

using quillet_core::posix::PosixUserSettings;
using quillet_core::posix::UserSettingsFilePath;
using quillet_protocol::WithoutKeyValues;

// The part after "Software\" becomes the file name, so with XDG_CONFIG_HOME set to /cfg this key
// lies at /cfg/quillet/Corvane PDF Printer.conf. The file tests below spell that name out
// themselves, so a change here has to be made there too.
constexpr const char16_t* kKey = u"Software\\Corvane PDF Printer";

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Streaming the buffer of a file that did not open inserts nothing, so a missing file and an
  // empty one both read as "". A test that must tell them apart has to check for existence itself.
  content << in.rdbuf();
  return content.str();
}

struct PathCase {
  const char* name;
  std::u16string key;
  // Optional so that no value and an empty value stay separate cases; both are expected to fall
  // back to .config under HOME.
  std::optional<std::string> xdgConfigHome;
  std::string path;  // "" for no file
};

class UserSettingsPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(UserSettingsPathTest, FollowsTheXdgLayout) {
  // HOME is pinned so that the expected paths do not depend on the account running the tests. Both
  // guards are named locals because an unnamed temporary would be gone before the path is worked
  // out.
  const ScopedEnv home("HOME", "/home/someone");
  const ScopedEnv xdg("XDG_CONFIG_HOME", GetParam().xdgConfigHome);
  EXPECT_EQ(UserSettingsFilePath(GetParam().key), GetParam().path);
}

// Only the slashes in a name are replaced: "a/../b" gives "a_.._b", one file name that cannot
// climb out of the folder. U+00FC becomes the two bytes c3 bc, and the literal is split after them
// because the "c" of "cker" would otherwise be read as another hex digit. A different root,
// nothing after the backslash and an empty key all give no path.
INSTANTIATE_TEST_SUITE_P(
    Keys, UserSettingsPathTest,
    testing::Values(PathCase{"XdgConfigHome", kKey, "/cfg",
                             "/cfg/quillet/Corvane PDF Printer.conf"},
                    PathCase{"DefaultsToDotConfig", kKey, std::nullopt,
                             "/home/someone/.config/quillet/Corvane PDF Printer.conf"},
                    PathCase{"EmptyXdgIsIgnored", kKey, "",
                             "/home/someone/.config/quillet/Corvane PDF Printer.conf"},
                    PathCase{"RelativeXdgIsIgnored", kKey, "rel/cfg",
                             "/home/someone/.config/quillet/Corvane PDF Printer.conf"},
                    PathCase{"SlashesBecomeUnderscores", u"Software\\a/../b", "/cfg",
                             "/cfg/quillet/a_.._b.conf"},
                    PathCase{"Utf8Name", u"Software\\Dr\u00fccker", "/cfg",
                             "/cfg/quillet/Dr\xc3\xbc"
                             "cker.conf"},
                    PathCase{"OtherRoot", u"System\\Corvane PDF Printer", "/cfg", ""},
                    PathCase{"NoName", u"Software\\", "/cfg", ""},
                    PathCase{"NoKey", u"", "/cfg", ""}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

struct EmptyingCase {
  const char* name;
  std::string before;
  std::string after;
  // True when at least one value line was dropped, which is also whether the text differs from
  // before.
  bool removed;
};

class WithoutKeyValuesTest : public testing::TestWithParam<EmptyingCase> {};

TEST_P(WithoutKeyValuesTest, KeepsCommentsAndSubkeys) {
  // Starts as the opposite of the expected answer, so a function that never sets it fails the
  // check.
  bool removed = !GetParam().removed;
  EXPECT_EQ(WithoutKeyValues(GetParam().before, removed), GetParam().after);
  EXPECT_EQ(removed, GetParam().removed);
}

// Values are the lines with "=" ahead of the first section header. In the second case
// "margins=a=b" goes despite its second "=", the blank line stays, and "size=10" stays because it
// belongs to [Fonts]. A last line without a line end is dropped like the others, and the lines
// that stay keep their own ends, CR LF included.
INSTANTIATE_TEST_SUITE_P(
    Files, WithoutKeyValuesTest,
    testing::Values(EmptyingCase{"Empty", "", "", false},
                    EmptyingCase{"ThreeValuesAndASubkey",
                                 "# settings\npaper=1\nscale=50\n\nmargins=a=b\n[Fonts]\nsize=10\n",
                                 "# settings\n\n[Fonts]\nsize=10\n", true},
                    EmptyingCase{"OnlySubkeys", "[A]\nx=1\n[B]\ny=2\n", "[A]\nx=1\n[B]\ny=2\n",
                                 false},
                    EmptyingCase{"CommentsWithEqualsStay", "#a=b\nc=d\n", "#a=b\n", true},
                    EmptyingCase{"LastLineWithoutEnd", "a=1\n# end\nb=2", "# end\n", true},
                    EmptyingCase{"CrLf", "a=1\r\n# x\r\n", "# x\r\n", true},
                    EmptyingCase{"EmptyNameAndValue", "=\nname=\n", "", true},
                    EmptyingCase{"LinesThatAreNoValuesStay", "just text\n", "just text\n", false}),
    [](const testing::TestParamInfo<EmptyingCase>& info) { return info.param.name; });

// A configuration folder of the test's own.
class UserSettingsFileTest : public testing::Test {
 protected:
  UserSettingsFileTest() : xdg_("XDG_CONFIG_HOME", config_.path()) {}

  std::string WriteSettings(const std::string& text, int mode = 0600) {
    return config_.Write("quillet/Corvane PDF Printer.conf", text, mode);
  }

  // The order of these members matters: they are built from top to bottom whatever the constructor
  // lists, and xdg_ takes its value from config_.path(). Destruction runs the other way, so the
  // variable is let go before the folder.
  TempDir config_;
  ScopedEnv xdg_;
  PosixUserSettings store_;
};

TEST_F(UserSettingsFileTest, EmptiesTheKeysValuesAndKeepsTheFileAndItsMode) {
  // 0640 differs from the 0600 that WriteSettings uses by default, so a rewrite that lost the
  // file's own mode would show.
  const std::string file = WriteSettings("# kept\npaper=1\nscale=50\ntitle=x\n[Sub]\nv=1\n", 0640);
  ASSERT_TRUE(store_.EmptyKey(kKey));
  EXPECT_EQ(ReadFile(file), "# kept\n[Sub]\nv=1\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask cuts off the file type bits that st_mode also carries and leaves the permission bits
  // to compare.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // Nothing is left behind beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(config_.path() + "/quillet"))
    ++entries;
  EXPECT_EQ(entries, 1u);
  // Emptied again: still there, still true.
  EXPECT_TRUE(store_.EmptyKey(kKey));
  // The second call finds no values left and still succeeds: the result tells whether the key
  // could be opened and emptied, not whether anything was removed.
  EXPECT_EQ(ReadFile(file), "# kept\n[Sub]\nv=1\n");
}

TEST_F(UserSettingsFileTest, AMissingKeyCannotBeOpened) {
  EXPECT_FALSE(store_.EmptyKey(kKey));
  EXPECT_FALSE(store_.EmptyKey(u"Other\\Corvane PDF Printer"));
  // Failing must leave no trace, so not even the store's folder may have been created by the two
  // calls.
  EXPECT_FALSE(std::filesystem::exists(config_.path() + "/quillet"));
}

TEST_F(UserSettingsFileTest, AFolderInPlaceOfTheFileIsNoKey) {
  std::filesystem::create_directories(config_.path() + "/quillet/Corvane PDF Printer.conf");
  EXPECT_FALSE(store_.EmptyKey(kKey));
}

TEST_F(UserSettingsFileTest, ALinkedFileIsEmptiedWhereItLies) {
  const std::string target = config_.Write("elsewhere/real.conf", "a=1\n#c\n", 0600);
  std::filesystem::create_directories(config_.path() + "/quillet");
  const std::string link = config_.path() + "/quillet/Corvane PDF Printer.conf";
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(store_.EmptyKey(kKey));
  // Renaming a new file over the link's own path would turn the link into a plain file and leave
  // "a=1" in the target; this check and the next one rule that out.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "#c\n");
}

// Empties the key as an unprivileged user (root may write anywhere), with the settings folder
// read-only so that no new file can be made beside the settings file; the child's exit status
// is 1 when EmptyKey reported success, 0 when it did not, 3 when it could not drop its rights.
int EmptyKeyInReadOnlyFolder(const std::string& configRoot) {
  const std::string folder = configRoot + "/quillet";
  ::chmod(folder.c_str(), 0555);
  ::chmod(configRoot.c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(3);
    PosixUserSettings store;
    ::_exit(store.EmptyKey(kKey) ? 1 : 0);
  }
  int status = 0;
  const bool reaped = child > 0 && ::waitpid(child, &status, 0) == child;
  ::chmod(folder.c_str(), 0755);
  return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UserSettingsFileTest, AFileThatCannotBeRewrittenStaysAsItWas) {
  // A line that stays: the file must be replaced, and no new file can be made beside it.
  const std::string text = "a=1\n# kept\nb=2\n";
  const std::string file = WriteSettings(text, 0666);
  EXPECT_EQ(EmptyKeyInReadOnlyFolder(config_.path()), 0)
      << "1: reported success, 3: could not drop rights";
  EXPECT_EQ(ReadFile(file), text);
}

TEST_F(UserSettingsFileTest, AFileOfValuesAloneIsEmptiedInPlace) {
  // Nothing stays: the file itself is emptied, so a read-only folder does not matter, and the
  // file keeps its mode.
  const std::string file = WriteSettings("a=1\nb=2\n", 0666);
  EXPECT_EQ(EmptyKeyInReadOnlyFolder(config_.path()), 1)
      << "0: reported failure, 3: could not drop rights";
  EXPECT_EQ(ReadFile(file), "");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
}

}  // namespace
}  // namespace quillet_test
