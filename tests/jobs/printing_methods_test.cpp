/*
 * Drives LaunchProcessToPrint and BatchConvert against fakes of the shell, console, run loop and
 * driver, and checks what is printed and how the run ends. Tests build the fakes, then the sink,
 * then the app made from both, and set the input path before the call. Launch tests go on to play
 * the command's end with EndLaunch, some of them mixed with job events on the sink. The outcome
 * shows in two places: the run loop's quit code, 0 for a finished job and -1 for a failed command,
 * and sink.app, which a failed command or a driver timeout sets to null.
 */
#include "jobs/printing_methods.h"

#include <gtest/gtest.h>

#include "app/quillet_app.h"
#include "jobs/quillet_module.h"
#include "protocol/driver_abi.h"
#include "support/fake_driver.h"
#include "support/fake_ports.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_core::QuilletApp;

// One row scripts the shell's answers and gives the return value, shell calls and console text
// they must lead to. Both call lists are compared whole, so an empty one means that route was not
// tried; a start that fails is still listed.
struct LaunchCase {
  const char* what;
  std::u16string input;
  // A key is the extension with its dot, a bar and the verb, as in ".pdf|print". An extension
  // without a key has no association.
  std::map<std::u16string, std::u16string> commands;
  // Stays true in rows such as csv_without_command, so the empty plainText list there is due to
  // the extension and not to a failing start.
  bool plainTextWorks;
  bool expected;
  std::vector<std::u16string> executed;
  std::vector<std::u16string> plainText;
  std::string output;
};
using quillet_test::PrintTo;

class LaunchProcessToPrintTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchProcessToPrintTest, UsesTheAssociationThenThePlainTextFallback) {
  const LaunchCase& c = GetParam();
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app(fakes.ports, sink);
  quillet_protocol::SetFieldText(app.settings.printerName, u"Corvane PDF Printer");
  quillet_protocol::SetFieldText(app.settings.inputFile, c.input);
  fakes.shell.commands = c.commands;
  fakes.shell.plainTextWorks = c.plainTextWorks;

  EXPECT_EQ(quillet_core::LaunchProcessToPrint(app), c.expected);
  EXPECT_EQ(fakes.shell.executed, c.executed);
  EXPECT_EQ(fakes.shell.plainTextPrints, c.plainText);
  EXPECT_EQ(fakes.console.text, c.output);
  // Checked in the rows that launch nothing too, so the printer name has to reach the shell
  // whether or not a command is found.
  EXPECT_EQ(fakes.shell.printer, u"Corvane PDF Printer");
}

// Left open at the end: a row appends the quoted extension, or the quoted whole path when the file
// name has none.
const std::string kNoApp =
    "Quillet Error: Could not find associated application on the system to print this type of "
    "file ";

// Take "/d/A.TXT": no command is registered, but the extension matches a plain text type whatever
// its case, and the path is passed on with its capitals. "/d/a.bat" is tried the same way, fails
// to start, and is then reported like a type without an association. ".csv" is not a plain text
// type, so it goes straight to the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchProcessToPrintTest,
    testing::Values(
        LaunchCase{"registered_command",
                   u"/d/a.pdf",
                   {{u".pdf|print", u"viewer -p"}},
                   true,
                   true,
                   {u"print /d/a.pdf"},
                   {},
                   ""},
        LaunchCase{"text_with_a_command_uses_the_shell",
                   u"/d/a.txt",
                   {{u".txt|print", u"ed"}},
                   true,
                   true,
                   {u"print /d/a.txt"},
                   {},
                   ""},
        LaunchCase{"capital_TXT_falls_back_to_plain_text",
                   u"/d/A.TXT",
                   {},
                   true,
                   true,
                   {},
                   {u"/d/A.TXT"},
                   ""},
        LaunchCase{"log_and_bat_too", u"/d/x.Log", {}, true, true, {}, {u"/d/x.Log"}, ""},
        LaunchCase{"plain_text_start_fails",
                   u"/d/a.bat",
                   {},
                   false,
                   false,
                   {},
                   {u"/d/a.bat"},
                   kNoApp + "'.bat'\n"},
        LaunchCase{
            "csv_without_command", u"/d/t.csv", {}, true, false, {}, {}, kNoApp + "'.csv'\n"},
        LaunchCase{"no_extension_names_the_path",
                   u"/d/README",
                   {},
                   true,
                   false,
                   {},
                   {},
                   kNoApp + "'/d/README'\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(LaunchProcessToPrintTest, DoesNothingForAnotherPrintingMethod) {
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app(fakes.ports, sink);
  app.settings.printingMethod = 1;
  EXPECT_FALSE(quillet_core::LaunchProcessToPrint(app));
  // No lookup at all: the printing method is checked before the shell is asked about the
  // extension, so no message about a missing association can appear either.
  EXPECT_EQ(fakes.shell.lookups, 0);
  EXPECT_EQ(fakes.console.text, "");
}

TEST(LaunchProcessToPrintTest, KeepsThePlainTextCommandLine) {
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app(fakes.ports, sink);
  quillet_protocol::SetFieldText(app.settings.inputFile, u"/d/a.txt");
  ASSERT_TRUE(quillet_core::LaunchProcessToPrint(app));
  // The return value tells just success or failure; the command line itself is left on the app.
  // The path is in double quotes, so one with spaces would stay a single argument.
  EXPECT_EQ(app.textPrintCommand, u"plain-text-print \"/d/a.txt\"");
}

// A run whose print command has been launched: set up as the module's set-up leaves it, with
// its window.
class PrintCommandEndTest : public testing::Test {
 protected:
  PrintCommandEndTest() : app_(fakes_.ports, sink_) {
    quillet_protocol::SetFieldText(app_.settings.inputFile, u"/d/empty.txt");
    quillet_protocol::SetFieldText(app_.settings.outputFile, u"/out/empty.pdf");
    sink_.app = &app_;
    // EXPECT rather than ASSERT, because gtest's fatal checks return from the function with a
    // value, which a constructor cannot do.
    EXPECT_TRUE(app_.CreateHiddenWindow());
    // No command is registered for ".txt" here, so this takes the plain text route. The command
    // then counts as running until a test calls EndLaunch.
    EXPECT_TRUE(quillet_core::LaunchProcessToPrint(app_));
  }

  // The order of these members matters: app_ is constructed from the other two, and members are
  // initialised in the order they are declared and destroyed in reverse.
  FakePorts fakes_;
  quillet_core::CATLQuilletModule sink_;
  QuilletApp app_;
};

// Follows the line that gives the cause when a command's failure ends the run. The warning cases
// expect their text without it.
const std::string kFailedToPrint = "Quillet Error: Failed to print '/d/empty.txt'\n";

TEST(PrintCommandFailureTest, AFailedCommandEndsTheRunAtOnceWithItsMessage) {
  struct Case {
    std::int32_t exitCode;
    std::u16string errorText;
    std::string line;
  };
  for (const Case& c : {
           // Error text, where there is some, is shown in place of the exit code. The two rows
           // with empty text show the code, 128 + 9 simply as 137.
           Case{1, u"lp: No file in print request.",
                "Quillet Error: The print command for '/d/empty.txt' failed: lp: No file in print "
                "request.\n"},
           Case{2, u"",
                "Quillet Error: The print command for '/d/empty.txt' failed with exit code 2\n"},
           Case{128 + 9, u"",
                "Quillet Error: The print command for '/d/empty.txt' failed with exit code 137\n"},
       }) {
    FakePorts fakes;
    quillet_core::CATLQuilletModule sink;
    QuilletApp app(fakes.ports, sink);
    quillet_protocol::SetFieldText(app.settings.inputFile, u"/d/empty.txt");
    // Attached here so that the null check at the end proves the failure detached it.
    sink.app = &app;
    ASSERT_TRUE(quillet_core::LaunchProcessToPrint(app));
    fakes.shell.EndLaunch(c.exitCode, c.errorText);
    EXPECT_EQ(fakes.console.text, c.line + kFailedToPrint);
    EXPECT_EQ(fakes.runLoop.quitCode, -1);
    EXPECT_EQ(sink.app, nullptr);  // later job events no longer count
  }
}

// A launcher that hands the document on, or a job held in a stopped queue, may print long after
// the command ended well: nothing but the inactivity limit ends such a run.
TEST_F(PrintCommandEndTest, ACommandThatEndedWellLeavesTheRunToTheInactivityLimit) {
  // Copied before the command ends, so the comparison shows that a good end neither adds, removes
  // nor restarts a timer. The text passed with exit code 0 is not printed.
  const auto timersBefore = fakes_.runLoop.timers;
  fakes_.shell.EndLaunch(0, u"warning: nothing to print");
  EXPECT_EQ(fakes_.console.text, "");
  EXPECT_FALSE(fakes_.runLoop.quitCode.has_value());
  EXPECT_EQ(fakes_.runLoop.timers, timersBefore);
  EXPECT_EQ(sink_.app, &app_);
}

// A command that sent its job and failed afterwards: the job is in the print system and is
// followed; the failure is only a warning.
TEST_F(PrintCommandEndTest, AFailedCommandWhoseJobIsQueuedLeavesTheRunToTheJob) {
  // The last argument says the job is already queued, although no job event has come yet. That
  // makes a non-zero exit a warning instead of an error with quit code -1. The warning gives the
  // exit code and not the text.
  fakes_.shell.EndLaunch(3, u"cleanup failed", true);
  EXPECT_EQ(fakes_.console.text,
            "Quillet Warning: The print command for '/d/empty.txt' failed with exit code 3\n");
  EXPECT_FALSE(fakes_.runLoop.quitCode.has_value());
  EXPECT_EQ(sink_.app, &app_);
  sink_.OnStartDocPost(7);
  sink_.OnJobFinished(7);
  // The finished job decides the result; the command's exit code 3 does not carry over.
  EXPECT_EQ(fakes_.runLoop.quitCode, 0);
}

// lp exits as soon as the job is queued; the job's events, before or after, decide the run.
TEST_F(PrintCommandEndTest, AJobThatStartedLeavesTheRunToItsEvents) {
  fakes_.shell.EndLaunch(0);
  sink_.OnStartDocPost(7);
  EXPECT_EQ(fakes_.console.text, "");
  EXPECT_FALSE(fakes_.runLoop.quitCode.has_value());

  // A job that has started already and finished: a late end of the command changes nothing.
  sink_.OnJobFinished(7);
  // Whatever the finished job printed is kept here, so that text added by the late end would show.
  const std::string afterJob = fakes_.console.text;
  fakes_.shell.EndLaunch(0);
  EXPECT_EQ(fakes_.console.text, afterJob);
}

TEST_F(PrintCommandEndTest, ACommandFailingAfterItsJobStartedIsOnlyAWarning) {
  // EndLaunch is not told of a queued job this time; the start event alone is enough to turn the
  // failure into a warning.
  sink_.OnStartDocPost(7);
  fakes_.shell.EndLaunch(3, u"cleanup failed");
  EXPECT_EQ(fakes_.console.text,
            "Quillet Warning: The print command for '/d/empty.txt' failed with exit code 3\n");
  EXPECT_FALSE(fakes_.runLoop.quitCode.has_value());
  EXPECT_EQ(sink_.app, &app_);
}

TEST_F(PrintCommandEndTest, ARunAlreadyEndedIgnoresTheCommand) {
  sink_.app = nullptr;  // as the inactivity limit or the spooler poll leave it
  // A failing and a successful end are both dropped once no app is attached.
  fakes_.shell.EndLaunch(1, u"lp: No file in print request.");
  fakes_.shell.EndLaunch(0);
  EXPECT_EQ(fakes_.console.text, "");
  EXPECT_FALSE(fakes_.runLoop.quitCode.has_value());
}

// Unlike LaunchProcessToPrint, which returns false here, BatchConvert hands the path to the driver
// even when the shell knows no command for it.
TEST(BatchConvertTest, WarnsAboutAMissingAssociationAndPrintsAnyway) {
  struct Case {
    std::u16string input;
    std::string warning;
  };
  const Case cases[] = {
      {u"/d/a.xyz",
       "Quillet Warning: Could not find associated application on the system to print this "
       "type of file '.xyz'\n"},
      {u"/d/noext",
       "Quillet Warning: Could not find associated application on the system to print this "
       "type of file '/d/noext'\n"},
  };
  for (const Case& c : cases) {
    FakePorts fakes;
    quillet_core::CATLQuilletModule sink;
    QuilletApp app(fakes.ports, sink);
    FakeDriverState state;
    app.driver = std::make_unique<FakeDriver>(state);
    quillet_protocol::SetFieldText(app.settings.inputFile, c.input);

    EXPECT_TRUE(quillet_core::BatchConvert(app));
    EXPECT_EQ(fakes.console.text, c.warning +
                                      "Quillet Info: Printing to PDF Printer using BatchConvert('" +
                                      quillet_common::WideToUtf8(c.input) + "')\n");
    // The whole list is compared, so the driver gets the path once and no other call.
    EXPECT_EQ(state.calls,
              std::vector<std::string>{"method 40 BSTR:" + quillet_common::WideToUtf8(c.input)});
    // The driver records into state, which is declared after app and so destroyed before it; the
    // driver has to go first.
    app.driver.reset();
  }
}

// A driver that gave up on a job that could not go on (its queue stopped past the inactivity
// limit, or gone) ends the run as the inactivity rule does: driver events are ignored from then
// on. Any other failure leaves that to the start handling.
TEST(BatchConvertTest, AJobThatCouldNotGoOnEndsTheRunAsInactive) {
  struct Case {
    std::int32_t code;
    bool inactive;
  };
  // Both codes make BatchConvert return false with an error line. The difference is in the sink:
  // the timeout clears sink.app, the general failure leaves it attached.
  for (const Case c : {Case{QDRV_E_TIMEOUT, true}, Case{QDRV_E_FAIL, false}}) {
    FakePorts fakes;
    quillet_core::CATLQuilletModule sink;
    QuilletApp app(fakes.ports, sink);
    sink.app = &app;
    FakeDriverState state;
    state.failures["method 40"] = c.code;
    app.driver = std::make_unique<FakeDriver>(state);
    quillet_protocol::SetFieldText(app.settings.inputFile, u"/d/a.pdf");
    EXPECT_FALSE(quillet_core::BatchConvert(app));
    EXPECT_NE(fakes.console.text.find("Quillet Error: BatchConvert('/d/a.pdf') failed with error"),
              std::string::npos)
        << fakes.console.text;
    EXPECT_EQ(sink.app == nullptr, c.inactive) << c.code;
    app.driver.reset();
  }
}

// What the system says would give a type a print command follows the line that says there is
// none, which stays as it is; without advice nothing is added (the cases above).
TEST(PrintingMethodsTest, InstallAdviceFollowsTheMissingAssociationLine) {
  // The shell supplies the bare sentence, and the prefix and line end are added to it. The same
  // line is expected after the error of one method and the warning of the other.
  const std::string advice = "Quillet Info: install office-writer to print '.odt' files\n";
  {
    FakePorts fakes;
    quillet_core::CATLQuilletModule sink;
    QuilletApp app(fakes.ports, sink);
    quillet_protocol::SetFieldText(app.settings.inputFile, u"/d/a.odt");
    fakes.shell.advice[u".odt"] = u"install office-writer to print '.odt' files";
    EXPECT_FALSE(quillet_core::LaunchProcessToPrint(app));
    EXPECT_EQ(fakes.console.text, kNoApp + "'.odt'\n" + advice);
  }
  {
    FakePorts fakes;
    quillet_core::CATLQuilletModule sink;
    QuilletApp app(fakes.ports, sink);
    FakeDriverState state;
    app.driver = std::make_unique<FakeDriver>(state);
    quillet_protocol::SetFieldText(app.settings.inputFile, u"/d/a.odt");
    fakes.shell.advice[u".odt"] = u"install office-writer to print '.odt' files";
    EXPECT_TRUE(quillet_core::BatchConvert(app));
    // The advice comes between the warning and the line announcing the conversion, and does not
    // stop the conversion.
    EXPECT_EQ(fakes.console.text,
              "Quillet Warning: Could not find associated application on the system to print this "
              "type of file '.odt'\n" +
                  advice +
                  "Quillet Info: Printing to PDF Printer using BatchConvert('/d/a.odt')\n");
    app.driver.reset();
  }
}

}  // namespace
}  // namespace quillet_test
