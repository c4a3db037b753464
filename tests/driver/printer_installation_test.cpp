// The printer installation's logic against the port doubles: every path, with the console bytes.
#include "driver/printer_installation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/fake_ports.h"

namespace quillet_test {
namespace {

using quillet_core::GetModuleDirectory;
using quillet_core::INSTALLER_MAX_WAITS;
using quillet_core::INSTALLER_WAIT_STEP_MS;
using quillet_core::InstallPrinterIfMissing;
using Kind = FakeLauncher::Kind;
using WaitResult = FakeLauncher::WaitResult;

// A name beyond ASCII shows that the lines carry it as UTF-8.
const std::u16string kPrinter = u"Corvane PDF Dr\u00fccker";
// The literal is split because a hex escape takes in every hex digit that follows it: the c of the
// next part would otherwise be read as a third digit after bc.
const std::string kPrinterUtf8 =
    "Corvane PDF Dr\xc3\xbc"
    "cker";
// The two places are tried in this order, which the probe counts check: 1 when the first file is
// readable, 2 when the search had to go on.
const std::u16string kFirstCandidate = u"/opt/quillet/PDFConverter/install";
const std::u16string kSecondCandidate = u"/opt/quillet/install";

const std::string kNotFound =
    "Quillet Info: Printer '" + kPrinterUtf8 + "' not found, trying to install it...\n";
const std::string kCancelled = "Quillet Info: User canceled elevation prompt.\n";
// Names the first candidate, so only cases that start that one can use this text.
const std::string kFailedToStart =
    "Quillet Error: Failed to start the printer installer '/opt/quillet/PDFConverter/install'\n";
const std::string kInstallerFailed =
    "Quillet Error: Printer installer failed, see the file install.log.\n";
const std::string kInstalled =
    "Quillet Info: Printer '" + kPrinterUtf8 + "' successfully installed\n";

// Each wait that ends with the installer still running writes one dot, while the wait that sees it
// end writes none. Two dots therefore go with three waits, unless the limit on waits is reached.
std::string Dots(int n) {
  return std::string(static_cast<std::size_t>(n), '.');
}

struct InstallCase {
  const char* name;
  std::function<void(FakePorts&)> arrange;
  bool result;
  std::string out;
  std::u16string startedProgram;  // empty: nothing may be started
  // Includes the wait in which the installer ends or the waiting fails, so it can be one more than
  // the number of dots.
  int waits;
  // Stays 0 when the printer exists or the module's folder is not known, since no file is looked
  // at then.
  int probes;
  // The first check is always made. The second follows only after the installer has ended with
  // exit code 0.
  int spoolerChecks;
};

// The installer is present in PDFConverter/, starts, and the printer appears after it ran.
void Installable(FakePorts& p) {
  p.files.readable.insert(kFirstCandidate);
  // The first check still misses the printer and the second, made after the installer has run,
  // finds it.
  p.spooler.appearsAfterChecks = 1;
}

class InstallPrinterIfMissingTest : public testing::TestWithParam<InstallCase> {};

TEST_P(InstallPrinterIfMissingTest, WritesExactlyItsLinesAndStartsTheRightInstaller) {
  const InstallCase& c = GetParam();
  FakePorts p;
  c.arrange(p);

  EXPECT_EQ(InstallPrinterIfMissing(p.ports, kPrinter), c.result);
  EXPECT_EQ(p.console.text, c.out);
  EXPECT_EQ(p.files.probes, c.probes);
  EXPECT_EQ(p.spooler.checks, c.spoolerChecks);
  if (c.startedProgram.empty()) {
    EXPECT_TRUE(p.launcher.startedPrograms.empty());
  } else {
    // Has to be an ASSERT, because the lines below read element 0.
    ASSERT_EQ(p.launcher.startedPrograms.size(), 1u);
    EXPECT_EQ(p.launcher.startedPrograms[0], c.startedProgram);
    // The printer's name is a single argument in spite of its spaces, so it needs no quotes of its
    // own.
    EXPECT_EQ(p.launcher.startedArguments[0], (std::vector<std::u16string>{u"/s", kPrinter}));
  }
  EXPECT_EQ(p.launcher.waits, c.waits);
  // Compares the length of each wait along with their number, so a step of another length fails as
  // well.
  EXPECT_EQ(p.launcher.waitMilliseconds,
            std::vector<std::uint32_t>(static_cast<std::size_t>(c.waits), INSTALLER_WAIT_STEP_MS));
}

// The cases follow the steps of the function: look for the printer, get the module's folder, probe
// two files, start the installer, wait, read the exit code and look for the printer again. A case
// that ends at one step expects no activity from the later ones, which is what its counts check.
INSTANTIATE_TEST_SUITE_P(
    Paths, InstallPrinterIfMissingTest,
    testing::Values(
        InstallCase{"printer_exists", [](FakePorts& p) { p.spooler.printers.insert(kPrinter); },
                    true, "", u"", 0, 0, 1},
        InstallCase{"pdfconverter_candidate_preferred",
                    [](FakePorts& p) {
                      // With both files readable, a single probe shows that the second is not even
                      // looked at.
                      Installable(p);
                      p.files.readable.insert(kSecondCandidate);
                    },
                    true, kNotFound + "\n" + kInstalled, kFirstCandidate, 1, 1, 2},
        InstallCase{"second_candidate",
                    [](FakePorts& p) {
                      // Set up by hand because Installable would make the first candidate readable
                      // too.
                      p.files.readable.insert(kSecondCandidate);
                      p.spooler.appearsAfterChecks = 1;
                    },
                    true, kNotFound + "\n" + kInstalled, kSecondCandidate, 1, 2, 2},
        InstallCase{"no_installer", [](FakePorts&) {}, false,
                    kNotFound + "Quillet Error: Failed to find the printer driver installer "
                                "'install'\n",
                    u"", 0, 2, 1},
        InstallCase{"module_directory_unreadable",
                    [](FakePorts& p) {
                      // Installer and printer are ready, yet without the module's folder nothing
                      // is probed, and the first line stays the only output.
                      Installable(p);
                      p.module.hasPath = false;
                    },
                    false, kNotFound, u"", 0, 0, 1},
        InstallCase{"module_path_without_directory",
                    [](FakePorts& p) {
                      Installable(p);
                      // Nothing is left before the only slash, and that counts as having no
                      // folder, not as the root.
                      p.module.executablePath = u"/QuilletModule";
                    },
                    false, kNotFound, u"", 0, 0, 1},
        InstallCase{"elevation_cancelled_at_start",
                    [](FakePorts& p) {
                      Installable(p);
                      // A refusal at the start writes two lines, the cancelled prompt and then the
                      // failed start, and no wait takes place.
                      p.launcher.outcome = Kind::Cancelled;
                    },
                    false, kNotFound + kCancelled + kFailedToStart, kFirstCandidate, 0, 1, 1},
        InstallCase{"elevation_declined_after_two_dots",
                    [](FakePorts& p) {
                      Installable(p);
                      // Two waits give dots and the third reports the refusal. The line of dots is
                      // closed before the messages, which are the same as for a refusal at the
                      // start.
                      p.launcher.waitsBeforeExit = 2;
                      p.launcher.finalWait = WaitResult::ElevationDeclined;
                    },
                    false, kNotFound + "..\n" + kCancelled + kFailedToStart, kFirstCandidate, 3, 1,
                    1},
        InstallCase{"elevation_declined_at_first_wait",
                    [](FakePorts& p) {
                      Installable(p);
                      // No dot has been written, so the newline is left out. An installer that
                      // ends normally in its first wait still gets one.
                      p.launcher.finalWait = WaitResult::ElevationDeclined;
                    },
                    false, kNotFound + kCancelled + kFailedToStart, kFirstCandidate, 1, 1, 1},
        InstallCase{"start_failed_with_error_code",
                    [](FakePorts& p) {
                      Installable(p);
                      // Unlike a refusal, a failed start first writes a line with the error code
                      // and then the general one.
                      p.launcher.outcome = Kind::Failed;
                      p.launcher.errorCode = 13;
                    },
                    false,
                    kNotFound +
                        "Quillet Error: ShellExecuteEx for '/opt/quillet/PDFConverter/install' "
                        "failed with error code 13\n" +
                        kFailedToStart,
                    kFirstCandidate, 0, 1, 1},
        InstallCase{"started_without_process",
                    [](FakePorts& p) {
                      Installable(p);
                      // A start that succeeds without handing back a process leaves nothing to
                      // wait for, so it is reported as a failed start, without an error code.
                      p.launcher.handsBackProcess = false;
                    },
                    false, kNotFound + kFailedToStart, kFirstCandidate, 0, 1, 1},
        InstallCase{"exit_zero_on_the_last_wait",
                    [](FakePorts& p) {
                      Installable(p);
                      // Ending in the very last permitted wait still counts as success, with one
                      // dot fewer than there are waits.
                      p.launcher.waitsBeforeExit = INSTALLER_MAX_WAITS - 1;
                    },
                    true, kNotFound + Dots(INSTALLER_MAX_WAITS - 1) + "\n" + kInstalled,
                    kFirstCandidate, INSTALLER_MAX_WAITS, 1, 2},
        InstallCase{"taking_too_long",
                    [](FakePorts& p) {
                      Installable(p);
                      // Has to be at least INSTALLER_MAX_WAITS, or the installer would end in
                      // time. Each wait then leaves a dot, and the printer is not looked for
                      // again.
                      p.launcher.waitsBeforeExit = 1000;
                    },
                    false,
                    kNotFound + Dots(INSTALLER_MAX_WAITS) + "\n" +
                        "Quillet Error: Printer installer taking too long, aborting. See the "
                        "file install.log\n",
                    kFirstCandidate, INSTALLER_MAX_WAITS, 1, 1},
        InstallCase{"non_zero_exit_during_sixth_wait",
                    [](FakePorts& p) {
                      Installable(p);
                      // Five dots, then the sixth wait sees exit code 3. The installer's failure
                      // is reported without another look for the printer.
                      p.launcher.waitsBeforeExit = 5;
                      p.launcher.exitCode = 3;
                    },
                    false, kNotFound + ".....\n" + kInstallerFailed, kFirstCandidate, 6, 1, 1},
        InstallCase{"exit_code_unreadable",
                    [](FakePorts& p) {
                      Installable(p);
                      // An exit code that cannot be read is treated as a failure, not as 0.
                      p.launcher.exitCodeReadable = false;
                    },
                    false, kNotFound + "\n" + kInstallerFailed, kFirstCandidate, 1, 1, 1},
        InstallCase{"wait_failed",
                    [](FakePorts& p) {
                      Installable(p);
                      // The first wait gives a dot and the second fails, which ends the waiting at
                      // once with the same message as a bad exit code.
                      p.launcher.waitsBeforeExit = 1;
                      p.launcher.finalWait = WaitResult::Failed;
                    },
                    false, kNotFound + ".\n" + kInstallerFailed, kFirstCandidate, 2, 1, 1},
        InstallCase{"success_but_printer_still_missing",
                    [](FakePorts& p) { p.files.readable.insert(kFirstCandidate); }, false,
                    kNotFound + "\n" + "Quillet Error: Failed to open the printer '" +
                        kPrinterUtf8 + "'after installing it.\n",
                    kFirstCandidate, 1, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct DirectoryCase {
  const char* name;
  std::u16string executablePath;
  bool result;
  std::u16string directory;
};

class GetModuleDirectoryTest : public testing::TestWithParam<DirectoryCase> {};

TEST_P(GetModuleDirectoryTest, CutsBeforeTheLastSeparator) {
  const DirectoryCase& c = GetParam();
  FakeModuleInfo module;
  module.executablePath = c.executablePath;
  // A marker that shows that the output parameter is left alone when the function fails.
  std::u16string directory = u"untouched";
  EXPECT_EQ(GetModuleDirectory(module, directory), c.result);
  EXPECT_EQ(directory, c.result ? c.directory : u"untouched");
}

// The explicit lengths 9 and 11 keep the units behind the 0 in the input. The first is read as
// /opt, whose only slash is at the start, so it fails although more slashes follow the 0. The
// second is read as /opt/q/m and gives /opt/q.
INSTANTIATE_TEST_SUITE_P(
    Paths, GetModuleDirectoryTest,
    testing::Values(DirectoryCase{"nested", u"/opt/quillet/bin/QuilletModule", true,
                                  u"/opt/quillet/bin"},
                    DirectoryCase{"relative", u"bin/QuilletModule", true, u"bin"},
                    DirectoryCase{"separator_first_only", u"/QuilletModule", false, u""},
                    DirectoryCase{"no_separator", u"QuilletModule", false, u""},
                    DirectoryCase{"empty", u"", false, u""},
                    // Only what comes before a 0 code unit is the path.
                    DirectoryCase{"zero_unit_inside", std::u16string(u"/opt\0/x/y", 9), false, u""},
                    DirectoryCase{"zero_unit_after_directory", std::u16string(u"/opt/q/m\0/x", 11),
                                  true, u"/opt/q"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetModuleDirectoryTest, FailsWhenThePathCannotBeRead) {
  FakeModuleInfo module;
  module.hasPath = false;
  std::u16string directory;
  EXPECT_FALSE(GetModuleDirectory(module, directory));
}

}  // namespace
}  // namespace quillet_test
