// The installer's parameter string, checked against the system's own command-line splitting,
// and a real start through the shell's "runas" verb.
#include "platform/win32/elevated_launcher_win32.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/win32/windows_api.h"
#include "win32_child.h"

#include <shellapi.h>

namespace quillet_test::win32 {
namespace {

using quillet_core::platform::LaunchedProcess;
using quillet_core::platform::LaunchOutcome;
using quillet_core::win32::BuildParameters;
using quillet_core::win32::QuoteArgument;
using quillet_core::win32::Win32ElevatedLauncher;

// The arguments CommandLineToArgvW reads back from `parameters` (after a program name).
std::vector<std::u16string> SplitBySystem(const std::u16string& parameters) {
  // A program name goes in front because the system splits the first item by simpler rules,
  // without backslash escapes; the parameters must come after it to be read as arguments. Copying
  // unit by unit loses nothing, as wchar_t has 16 bits on Windows.
  const std::wstring line = L"install.exe " + std::wstring(parameters.begin(), parameters.end());
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::u16string> out;
  for (int i = 1; i < count; ++i) {
    // Each string is copied out because the array and its strings are one block, released by the
    // single LocalFree below.
    const std::wstring arg = argv[i];
    out.emplace_back(arg.begin(), arg.end());
  }
  ::LocalFree(argv);
  return out;
}

struct QuoteCase {
  const char* what;
  std::u16string name;
  std::u16string parameters;
};

// GoogleTest finds this by its name and signature and shows the case's label instead of the raw
// bytes of the struct.
void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << c.what;
}

class InstallerParametersTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(InstallerParametersTest, NameStaysOneArgumentAsTheSystemSplitsIt) {
  const QuoteCase& c = GetParam();
  const std::u16string parameters = BuildParameters({u"/s", c.name});
  EXPECT_EQ(parameters, c.parameters);
  // The exact text alone would not prove that the quoting works, so the system's splitter has to
  // give back the same two arguments.
  EXPECT_EQ(SplitBySystem(parameters), (std::vector<std::u16string>{u"/s", c.name}));
}

// Backslashes are doubled only where a quote follows. In a\"b the backslash becomes two and the
// quote gets one of its own, three in all. A trailing backslash is doubled because the closing
// quote comes next and would otherwise be taken as part of the name. An empty name still needs its
// pair of quotes, or the argument would vanish.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerParametersTest,
    testing::Values(QuoteCase{"plain", u"Corvane PDF Printer", u"/s \"Corvane PDF Printer\""},
                    QuoteCase{"one_word", u"Printer", u"/s \"Printer\""},
                    QuoteCase{"quote_inside", u"My \"PDF\" Printer",
                              u"/s \"My \\\"PDF\\\" Printer\""},
                    QuoteCase{"quote_that_would_end_it", u"a\" /x \"b", u"/s \"a\\\" /x \\\"b\""},
                    QuoteCase{"backslash_before_quote", u"a\\\"b", u"/s \"a\\\\\\\"b\""},
                    QuoteCase{"trailing_backslash", u"Printer\\", u"/s \"Printer\\\\\""},
                    QuoteCase{"inner_backslashes", u"\\\\server\\PDF", u"/s \"\\\\server\\PDF\""},
                    QuoteCase{"empty", u"", u"/s \"\""}));

TEST(QuoteArgumentTest, LeavesBackslashesNotBeforeAQuoteAlone) {
  EXPECT_EQ(QuoteArgument(u"C:\\a b\\c"), u"\"C:\\a b\\c\"");
}

// Wine starts "runas" requests directly; the started program sees the arguments as given.
TEST(ElevatedLauncherWin32Test, StartsTheProgramWaitsForItAndReadsItsExitCode) {
  const TempFolder folder;
  const std::wstring record = folder.path() + L"\\args.txt";
  const std::wstring helper = BuiltProgram(L"win32_test_helper.exe");
  Win32ElevatedLauncher launcher;
  // The first two arguments are for the helper, the second being the file to write; the record
  // checked at the end holds only those after them.
  LaunchOutcome outcome = launcher.StartElevated(
      std::u16string(helper.begin(), helper.end()),
      {u"args", std::u16string(record.begin(), record.end()), u"/s", u"Corvane \"PDF\" Printer"});
  ASSERT_EQ(outcome.kind, LaunchOutcome::Kind::Started);
  ASSERT_NE(outcome.process, nullptr);
  // Starting from TimedOut lets the loop begin. It makes at most 60 waits and stops at the first
  // other result, so a failed wait is not repeated.
  LaunchedProcess::WaitResult wait = LaunchedProcess::WaitResult::TimedOut;
  for (int i = 0; i < 60 && wait == LaunchedProcess::WaitResult::TimedOut; ++i)
    wait = outcome.process->Wait(1000);
  ASSERT_EQ(wait, LaunchedProcess::WaitResult::Exited);
  // Preset to a value other than 0, so an ExitCode that returns true without storing anything is
  // caught.
  std::int32_t code = -1;
  ASSERT_TRUE(outcome.process->ExitCode(code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFileText(record), "/s\nCorvane \"PDF\" Printer\n");
}

TEST(ElevatedLauncherWin32Test, AProgramThatDoesNotExistFailsWithTheSystemsErrorCode) {
  const TempFolder folder;
  Win32ElevatedLauncher launcher;
  // The folder is new and nothing is written to it, so this path cannot exist.
  const std::wstring missing = folder.path() + L"\\install.exe";
  LaunchOutcome outcome =
      launcher.StartElevated(std::u16string(missing.begin(), missing.end()), {u"/s", u"P"});
  EXPECT_EQ(outcome.kind, LaunchOutcome::Kind::Failed);
  EXPECT_NE(outcome.errorCode, 0);
  EXPECT_EQ(outcome.process, nullptr);
}

}  // namespace
}  // namespace quillet_test::win32
