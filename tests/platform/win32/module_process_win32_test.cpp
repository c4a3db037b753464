// The real QuilletModule.exe: its exact output bytes (with Windows line ends) and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_case.h"
#include "win32_child.h"

namespace quillet_test::win32 {
namespace {

using quillet_test::PrintTo;

// The child's output is compared byte for byte, so the line end is spelled out as CR LF, here and
// in the other expected texts.
const std::string kBanner = "QuilletModule 1.0.0.1.\r\n";
const std::string kNotice =
    "This module was not designed to run as a standalone application: its features are "
    "available via the Corvane SDK.\r\n";

// Exit codes as the process status reads them on Windows.
constexpr std::uint32_t kStageFailed = 0xFFFFFFFFu;     // -1
// A negative exit code wraps around in 32 unsigned bits: 2^32 - 2 is 0xFFFFFFFE.
constexpr std::uint32_t kSettingsFailed = 0xFFFFFFFEu;  // -2
constexpr std::uint32_t kSetupFailed = 0xFFFFFFFDu;     // -3

struct CommandLineCase {
  const char* what;
  std::vector<std::wstring> arguments;
  std::string out;
  std::uint32_t exitCode;
};

class ModuleCommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(ModuleCommandLineTest, WritesExactlyTheseBytesAndEndsWithThisCode) {
  const CommandLineCase& c = GetParam();
  const ChildResult result = RunChild(BuiltProgram(L"QuilletModule.exe"), c.arguments);
  // Checked first, as the output and exit code of a child that did not finish would say nothing
  // about the module.
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.exitCode, c.exitCode);
}

// An empty file name and --pause alone give the same banner, notice and code as no arguments at
// all. With three arguments the first is accepted, "--bad=1" is reported and the third is never
// mentioned. Output is UTF-8, so U+00EF appears as c3 af and U+20AC as e2 82 ac. The upper-case
// --CONFIG-ID is recognised as well: the run gets as far as opening the region and ends with -2
// instead of -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleCommandLineTest,
    testing::Values(
        CommandLineCase{"no_arguments", {}, kBanner + kNotice, kStageFailed},
        CommandLineCase{"empty_config_file", {L"--config-file="}, kBanner + kNotice, kStageFailed},
        CommandLineCase{"pause_alone", {L"--pause=1"}, kBanner + kNotice, kStageFailed},
        CommandLineCase{"single_dash",
                        {L"-config-id=x"},
                        "Quillet Error: Unknown paramater '-config-id=x'.\r\n",
                        kStageFailed},
        CommandLineCase{"stops_at_the_first_bad_argument",
                        {L"--config-id=x", L"--bad=1", L"--config-file=y"},
                        "Quillet Error: Unknown paramater '--bad=1'.\r\n",
                        kStageFailed},
        CommandLineCase{"non_ascii_argument",
                        {L"--na\u00efve=\u20ac"},
                        "Quillet Error: Unknown paramater '--na\xc3\xafve=\xe2\x82\xac'.\r\n",
                        kStageFailed},
        CommandLineCase{"no_such_region",
                        {L"--CONFIG-ID=quillet_test_no_such_region"},
                        "Quillet Error: Failed to open memory map for communutation (or config) "
                        "using the provided id 'quillet_test_no_such_region'.\r\n",
                        kSettingsFailed}));

TEST(ModuleProcessTest, AMissingConfigFileGivesBothLinesAndTheSettingsCode) {
  const TempFolder folder;
  const std::wstring path = folder.path() + L"\\missing.json";
  const ChildResult result =
      RunChild(BuiltProgram(L"QuilletModule.exe"), {L"--config-file=" + path});
  ASSERT_TRUE(result.finished);
  std::string utf8Path(path.begin(), path.end());  // the temporary folder's path is ASCII
  // Two messages are expected in this order: the reason, with the plain "Error:" prefix, and then
  // the module's own line naming the same file in quotes.
  EXPECT_EQ(result.out, "Error: Failed to open config file " + utf8Path +
                            "\r\nQuillet Error: Failed to load config file '" + utf8Path +
                            "'.\r\n");
  EXPECT_EQ(result.exitCode, kSettingsFailed);
}

TEST(ModuleProcessTest, AnEmptyConfigFileFailsToLoad) {
  const TempFolder folder;
  // This file exists, so opening it succeeds and the first message says "load" where the missing
  // file gave "open". The second message and the exit code are the same for both.
  const std::wstring path = folder.Write(L"empty.json", "");
  const ChildResult result =
      RunChild(BuiltProgram(L"QuilletModule.exe"), {L"--config-file=" + path});
  ASSERT_TRUE(result.finished);
  std::string utf8Path(path.begin(), path.end());
  // Carriage returns are taken out before comparing, which is why the expected text has bare "\n"
  // ends here.
  EXPECT_EQ(WithoutCarriageReturns(result.out),
            "Error: Failed to load config file " + utf8Path +
                "\nQuillet Error: Failed to load config file '" + utf8Path + "'.\n");
  EXPECT_EQ(result.exitCode, kSettingsFailed);
}

TEST(ModuleProcessTest, AMissingInputFileFailsValidationWithTheNormalisedPath) {
  const TempFolder folder;
  // The input path is written with forward slashes, which need no escaping in JSON; the message is
  // expected to show it with backslashes, as C:\no\such.doc.
  const std::wstring path = folder.Write(
      L"settings.json", "{\"printing-method\": 1, \"input-file\": \"C:/no/such.doc\"}");
  const ChildResult result =
      RunChild(BuiltProgram(L"QuilletModule.exe"), {L"--config-file=" + path});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.out,
            "Quillet Error: Input file to print path was not found: 'C:\\no\\such.doc'.\r\n");
  // The settings file itself loads, yet a value that fails validation ends with the same code as a
  // file that cannot be loaded.
  EXPECT_EQ(result.exitCode, kSettingsFailed);
}

// No such printer, and no installer beside the module: the set-up stage fails with the
// installation lines.
TEST(ModuleProcessTest, AMissingPrinterWithoutAnInstallerFailsTheSetUp) {
  const TempFolder folder;
  // These settings have to pass validation, or the run would end with -2 before it looked for the
  // printer.
  const std::wstring path = folder.Write(
      L"settings.json", "{\"printing-method\": 0, \"printer-name\": \"Quillet No Such Printer\"}");
  const ChildResult result =
      RunChild(BuiltProgram(L"QuilletModule.exe"), {L"--config-file=" + path});
  ASSERT_TRUE(result.finished);
  // The order of the lines follows the attempt: the printer is not found, then the installer is
  // not found, and last the installation as a whole is reported as failed.
  EXPECT_EQ(result.out,
            "Quillet Info: Printer 'Quillet No Such Printer' not found, trying to install it...\r\n"
            "Quillet Error: Failed to find the printer driver installer 'install.exe'\r\n"
            "Quillet Error: Failed to install printer 'Quillet No Such Printer'.\r\n");
  // The code -3 sets this failure apart from one in the settings, which ends with -2.
  EXPECT_EQ(result.exitCode, kSetupFailed);
}

}  // namespace
}  // namespace quillet_test::win32
