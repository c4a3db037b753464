// The host library against the stand-in module: how each way a run can end is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quillet/host.h"
#include "standin_run.h"
#include "support/named_case.h"
#include "support/scoped_temp_dir.h"

namespace {

using quillet_host::ConversionResult;
using quillet_host::Convert;
using quillet_host::ErrorKind;
using quillet_host::Outcome;
using quillet_host::Status;
using quillet_host_test::StandinRun;

struct ResultCase {
  const char* name;
  const char* script;
  // This decides whether a run can succeed without Done. With true, exit 0 after a last status of
  // Info counts as converted, but exit 0 after InactivityTimeout does not. With false, exit 0
  // without Done is a failure with NoFinishedJob.
  bool inMemory;
  Outcome outcome;
  Status status;
  // Stays 0, like the page count, when the script names no job, as in a run that fails before
  // printing.
  int jobId;
  int pages;
  // The status as the system delivers it, 0 to 255. It is empty when a signal ended the module,
  // since there is no exit status then.
  std::optional<int> exitStatus;
  // The same exit read as the module's signed code: exit:-2 arrives as 256 - 2 = 254 and must be
  // reported as -2, while exit:7 stays 7 in both fields.
  std::optional<int> moduleCode;
  // Set only in the rows where the module dies by a signal; there both exit fields are empty.
  std::optional<int> signal;
  const char* messagePart;  // the message must hold this text
  // The exit code alone does not settle this. Code -2 gives SettingsFailed and -3
  // PrinterSetupFailed, but -1 also depends on the last status: Cancelled gives JobCancelled,
  // InactivityTimeout its own kind, and the other rows with -1 give ModuleError.
  ErrorKind error;          // the kind a program acts on
};

using quillet_test::PrintTo;

// Holds no state of its own; it exists to give the parameterized tests a suite name that the
// instantiation below can refer to.
class ResultMapping : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultMapping, ReportsHowTheRunEnded) {
  const ResultCase& c = GetParam();
  StandinRun run(c.script);
  run.request.outputInMemory = c.inMemory;
  const ConversionResult result = Convert(run.request, run.options);
  EXPECT_EQ(result.outcome, c.outcome) << result.message;
  // The last status the module wrote is checked apart from the outcome, because the two may
  // differ: an in-memory run can be Converted while its last status is still Info.
  EXPECT_EQ(result.last.status, c.status) << result.message;
  EXPECT_EQ(result.last.jobId, c.jobId);
  EXPECT_EQ(result.last.pagesPrinted, c.pages);
  // Optionals compare equal only when both are empty or both hold the same value, so a crash
  // reported as exit status 0 instead of no status fails here.
  EXPECT_EQ(result.exitStatus, c.exitStatus);
  EXPECT_EQ(result.moduleCode, c.moduleCode);
  EXPECT_EQ(result.signal, c.signal);
  // Only a part is compared, so a row can pin the wording that matters to it and leave out the
  // rest of the sentence.
  EXPECT_NE(result.message.find(c.messagePart), std::string::npos) << result.message;
  EXPECT_EQ(result.ok(), c.outcome == Outcome::Converted);
  EXPECT_EQ(result.error, c.error) << quillet_host::ErrorKindName(result.error);
}

// Script steps are separated by semicolons. A status may be given by name or number (2 is
// ReadyToPrint, 3 is Done), followed by job and pages: status:3:4:1 is Done for job 4 with 1 page.
// A pages step such as pages:9:2 sets job 9 and 2 pages and leaves the status at Info. A script
// without an exit step ends with exit status 0.
const ResultCase kResultCases[] = {
    {"Done", "status:ReadyToPrint;pages:7:3;pdf;status:Done:7:3", false, Outcome::Converted,
     Status::Done, 7, 3, 0, 0, std::nullopt, "converted: 3 pages printed (job 7)", ErrorKind::None},
    {"DoneOnePage", "status:2;pages:4:1;status:3:4:1", false, Outcome::Converted, Status::Done, 4,
     1, 0, 0, std::nullopt, "1 page printed", ErrorKind::None},
    {"InMemoryEndsWithoutDone", "status:2;pages:9:2;exit:0", true, Outcome::Converted, Status::Info,
     9, 2, 0, 0, std::nullopt, "converted in memory: 2 pages printed (job 9)", ErrorKind::None},
    {"InMemoryButTimedOut", "status:2;status:InactivityTimeout;exit:0", true, Outcome::ModuleFailed,
     Status::InactivityTimeout, 0, 0, 0, 0, std::nullopt, "reported no finished job",
     ErrorKind::NoFinishedJob},
    {"ExitZeroWithoutDone", "status:2;exit:0", false, Outcome::ModuleFailed, Status::ReadyToPrint,
     0, 0, 0, 0, std::nullopt,
     "exit code 0 but reported no finished job (last status ReadyToPrint)",
     ErrorKind::NoFinishedJob},
    {"JobCancelled", "status:2;pages:5:2;status:Cancelled:5:2;exit:-1", false,
     Outcome::ModuleFailed, Status::Cancelled, 5, 2, 255, -1, std::nullopt,
     "the print job 5 was cancelled after 2 pages", ErrorKind::JobCancelled},
    {"Error",
     "say:Quillet Error: Receiving StartDocPost event for same print job more than once "
     "is an error. JobID: 3;status:Error;exit:-1",
     false, Outcome::ModuleFailed, Status::Error, 0, 0, 255, -1, std::nullopt,
     "the module reported an error: Receiving StartDocPost event for same print job more than "
     "once is an error. JobID: 3",
     ErrorKind::ModuleError},
    {"ErrorWithoutLine", "status:2;status:Error;exit:-1", false, Outcome::ModuleFailed,
     Status::Error, 0, 0, 255, -1, std::nullopt, "the module reported an error",
     ErrorKind::ModuleError},
    {"InactivityTimeout", "status:2;pages:8:1;status:InactivityTimeout;exit:-1", false,
     Outcome::ModuleFailed, Status::InactivityTimeout, 8, 1, 255, -1, std::nullopt,
     "the run timed out", ErrorKind::InactivityTimeout},
    {"FailedToPrint", "status:2;say:Quillet Error: Failed to print '/tmp/a.odt'\n;exit:-1", false,
     Outcome::ModuleFailed, Status::ReadyToPrint, 0, 0, 255, -1, std::nullopt,
     "the run failed (exit code -1) (last status ReadyToPrint): Failed to print '/tmp/a.odt'",
     ErrorKind::ModuleError},
    {"BadCommandLine", "say:Quillet Error: Unknown paramater '--x=1'.;exit:-1", false,
     Outcome::ModuleFailed, Status::None, 0, 0, 255, -1, std::nullopt,
     "the run failed (exit code -1): Unknown paramater '--x=1'.", ErrorKind::ModuleError},
    {"SettingsNotLoaded",
     "say:Quillet Error: Input file to print path was not found: '/x.txt'.;exit:-2", false,
     Outcome::ModuleFailed, Status::None, 0, 0, 254, -2, std::nullopt,
     "the module could not load its settings (exit code -2): Input file to print path was not "
     "found: '/x.txt'.",
     ErrorKind::SettingsFailed},
    {"ConfigLineWithoutPrefix", "say:Error: Failed to open config file /c.json;exit:-2", false,
     Outcome::ModuleFailed, Status::None, 0, 0, 254, -2, std::nullopt,
     "(exit code -2): Failed to open config file /c.json", ErrorKind::SettingsFailed},
    {"PrinterSetUpFailed",
     "say:Quillet Error: Failed to find the printer driver installer 'install';exit:-3", false,
     Outcome::ModuleFailed, Status::None, 0, 0, 253, -3, std::nullopt,
     "the printer and driver set-up failed (exit code -3): Failed to find the printer driver "
     "installer 'install'",
     ErrorKind::PrinterSetupFailed},
    {"FirstErrorLineIsTheCause", "say:Quillet Error: first;say:Quillet Error: second;exit:-3",
     false, Outcome::ModuleFailed, Status::None, 0, 0, 253, -3, std::nullopt,
     "(exit code -3): first", ErrorKind::PrinterSetupFailed},
    {"UnexpectedExitStatus", "status:2;exit:7", false, Outcome::ModuleFailed, Status::ReadyToPrint,
     0, 0, 7, 7, std::nullopt, "unexpected exit status 7", ErrorKind::ModuleCrashed},
    {"Segfault", "status:2;pages:3:2;segv", false, Outcome::ModuleFailed, Status::Info, 3, 2,
     std::nullopt, std::nullopt, 11, "killed by SIGSEGV (last status Info, job 3, 2 pages printed)",
     ErrorKind::ModuleCrashed},
    {"KilledItself", "kill", false, Outcome::ModuleFailed, Status::None, 0, 0, std::nullopt,
     std::nullopt, 9, "the module was killed by SIGKILL", ErrorKind::ModuleCrashed},
};

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// characters GoogleTest accepts there, which rules out spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Host, ResultMapping, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The record the module reads carries every setting of the request, paths made absolute.
TEST(HostRecord, CarriesEveryRequestSetting) {
  StandinRun run("dump");
  quillet_host::ConversionRequest& r = run.request;
  // Must stay alive until Convert has returned, since the relative paths below depend on it. Being
  // declared after run, it is destroyed before run and its folder.
  const quillet_test::ScopedWorkingDirectory inside(run.dir.path());
  r.inputFile = "input.txt";  // relative: resolved against the current directory
  // The folder is put in front but the ".." is kept: the record is expected to hold
  // "/sub/../out.pdf", not a shortened path.
  r.outputFile = "sub/../out.pdf";
  r.printerName = "Ünïcode Printer";
  r.method = quillet_host::PrintingMethod::BatchConvert;
  r.outputInMemory = true;
  r.embedStandardFonts = true;
  r.convertHyperlinks = true;
  r.colorsToGrayscale = true;
  // Sizes are in tenths of a millimetre, so 2100 by 2970 is 210 mm by 297 mm. Width and height
  // differ, as do the two margins, so that swapped fields would be noticed.
  r.pageWidthMmBy10 = 2100;
  r.pageHeightMmBy10 = 2970;
  r.marginHorizontalMmBy10 = 55;
  r.marginVerticalMmBy10 = 101;
  r.orientation = quillet_host::Orientation::Landscape;
  r.scale = quillet_host::ScaleOption::Grid;
  r.scalePercentage = 150;
  r.scaleRows = 2;
  r.scaleColumns = 3;
  const ConversionResult result = Convert(r, run.options);
  const auto& out = result.output;
  const std::string dir = run.dir.path();
  // A braced list in a range-for needs one element type. The first three entries are already
  // std::string because they are concatenated, so the plain literals are wrapped to match. The
  // config-id entry ties the region name reported by the host to the one the module was given.
  for (const std::string& line : {"standin: config-id=" + result.regionName,
                                  "standin: input-file=" + dir + "/input.txt",
                                  "standin: output-file=" + dir + "/sub/../out.pdf",
                                  std::string("standin: printer-name=Ünïcode Printer"),
                                  std::string("standin: printing-method=1"),
                                  std::string("standin: get-output-pdf-inmemory=1"),
                                  std::string("standin: embed-standard-fonts=1"),
                                  std::string("standin: convert-hyperlinks=1"),
                                  std::string("standin: colors-to-grayscale=1"),
                                  std::string("standin: page-width-mmby10=2100"),
                                  std::string("standin: page-height-mmby10=2970"),
                                  std::string("standin: page-margin-horizontal-mmby10=55"),
                                  std::string("standin: page-margin-vertical-mmby10=101"),
                                  std::string("standin: page-orientation=2"),
                                  std::string("standin: scale-option=3"),
                                  std::string("standin: scale-percentage=150"),
                                  std::string("standin: scale-rows=2"),
                                  std::string("standin: scale-columns=3"),
                                  std::string("standin: magic=CORV"),
                                  std::string("standin: region-mode=600"),
                                  std::string("standin: region-size=2696")}) {
    EXPECT_TRUE(quillet_host_test::HasLine(out, line)) << "missing: " << line;
  }
  EXPECT_TRUE(result.regionName.starts_with("atMemMap_"));
  // Region and lock share one suffix. Dropping the 9 characters of "atMemMap_" leaves it, so
  // atMemMap_X goes with atMemMapMutex_X.
  EXPECT_EQ(result.lockName, "atMemMapMutex_" + result.regionName.substr(9));
  // 9 characters of prefix and 36 of suffix.
  EXPECT_EQ(result.regionName.size(), 45u);
}

// Defaults: the module's own (printing method 2, nothing else set).
TEST(HostRecord, DefaultRequestGivesTheModuleDefaults) {
  StandinRun run("dump");
  const ConversionResult result = Convert(run.request, run.options);
  for (const char* line : {"standin: printing-method=2", "standin: printer-name=",
                           "standin: get-output-pdf-inmemory=0", "standin: page-width-mmby10=0",
                           "standin: scale-option=0", "standin: page-orientation=0"}) {
    EXPECT_TRUE(quillet_host_test::HasLine(result.output, line)) << "missing: " << line;
  }
}

// A text the record cannot hold whole is refused before anything runs: a cut path would name
// another file.
struct RefusedCase {
  const char* name;
  // A std::string rather than a C string, because one case holds a zero byte in the middle. Empty
  // means that the run keeps the input file it was set up with.
  std::string input;
  std::string printer;
  const char* messagePart;
};

class RefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequest, FailsWithoutStartingTheModule) {
  const RefusedCase& c = GetParam();
  quillet_test::TempDir dir;
  // The script's only step would create this file, so its absence afterwards shows that the script
  // was not run.
  const std::string marker = dir.path() + "/started";
  StandinRun run("touch:" + marker);
  run.request.inputFile = c.input.empty() ? run.request.inputFile : c.input;
  run.request.printerName = c.printer;
  const ConversionResult result = Convert(run.request, run.options);
  // HostFailed, not ModuleFailed: the run ended on the host's side, before a module could be at
  // fault.
  EXPECT_EQ(result.outcome, Outcome::HostFailed);
  EXPECT_EQ(result.error, ErrorKind::InvalidRequest);
  EXPECT_NE(result.message.find(c.messagePart), std::string::npos) << result.message;
  // No region name means the request was refused before the shared region was set up.
  EXPECT_TRUE(result.regionName.empty());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// The lengths sit just past the limit of 259: a slash and 259 letters make 260 bytes, and the
// printer name has 260. The byte 0xff cannot occur in valid UTF-8. The zero-byte path is built
// with its length, 8, because without it the string would end at "/tmp/a".
INSTANTIATE_TEST_SUITE_P(
    Host, RefusedRequest,
    ::testing::Values(RefusedCase{"LongPath", "/" + std::string(259, 'a'), "", "longer than 259"},
                      RefusedCase{"LongPrinter", "", std::string(260, 'p'),
                                  "printer name is longer than 259"},
                      RefusedCase{"NotUtf8", "/tmp/\xff.txt", "", "not valid UTF-8"},
                      RefusedCase{"ZeroByte", std::string("/tmp/a\0b", 8), "", "holds a 0 byte"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostModule, MissingModuleIsAHostFailure) {
  StandinRun run("");
  // This name holds a slash, so it is taken as a path; the test below covers a name without one.
  run.options.modulePath = run.dir.path() + "/no-such-module";
  const ConversionResult result = Convert(run.request, run.options);
  EXPECT_EQ(result.outcome, Outcome::HostFailed);
  EXPECT_EQ(result.error, ErrorKind::ModuleNotFound);
  EXPECT_NE(result.message.find("no-such-module' is not a runnable file"), std::string::npos)
      << result.message;
  EXPECT_TRUE(result.regionName.empty());
}

TEST(HostModule, NameWithoutSlashIsLookedUpOnPath) {
  StandinRun run("");
  const std::string dir = quillet_test::TestEnv("QUILLET_TEST_BIN_DIR");
  // Copied into a string before PATH is changed, because the pointer from getenv may not survive
  // setenv. The null check is needed since a std::string cannot be built from a null pointer.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent:" + dir).c_str(), 1);
  // The first folder on the changed PATH does not hold the module, so finding it also shows that
  // the search goes on to the next entry.
  run.options.modulePath = "quillet_standin_module";
  // PATH is put back right after this call and before the checks, so that later tests in the same
  // process do not inherit the changed value.
  const ConversionResult result = Convert(run.request, run.options);
  ::setenv("PATH", oldPath.c_str(), 1);
  // The result reports the full path that was found, not the bare name that was asked for.
  EXPECT_EQ(result.modulePath, dir + "/quillet_standin_module");
  EXPECT_TRUE(result.ok()) << result.message;
}

// Standard output and error are kept apart, line by line, in their order.
TEST(HostOutput, KeepsBothStreamsLineByLine) {
  StandinRun run("say:one;err:bad thing;say:two;status:3:1:1");
  const ConversionResult result = Convert(run.request, run.options);
  // Fatal, unlike the checks that follow, because they index into the list.
  ASSERT_EQ(result.output.size(), 3u);
  EXPECT_EQ(result.output[0], "one");
  EXPECT_EQ(result.output[1], "two");
  // The status step also writes a console line, and it takes its place among the said lines: 3:1:1
  // reads as Done, job 1, 1 page.
  EXPECT_EQ(result.output[2], "Quillet Status: Done, JobID: 1, Pages printed: 1");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0], "bad thing");
}

// The module writes its console lines while it holds the lock; a host that only read the pipe
// after taking the lock would wait forever. 1 MiB is far beyond any pipe's buffer.
TEST(HostOutput, ModuleFloodingWhileHoldingTheLockDoesNotDeadlock) {
  StandinRun run("status:2;flood:1048576;pages:2:1;status:Done:2:1");
  // A Conversion object is used instead of Convert because the guard thread needs something to
  // cancel while Run is blocking this one.
  quillet_host::Conversion conversion(run.request, run.options);
  // A guard against a hang: cancel after a minute, so that a deadlock fails the test.
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    // 600 waits of 100 ms make the minute. Polling in short steps lets the thread end within about
    // 100 ms of the run finishing.
    for (int i = 0; i < 600 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reached after a normal run too, but by then Run has returned and the result is already held.
    conversion.Cancel();
  });
  const ConversionResult result = conversion.Run();
  // Has to come before the join, which would otherwise wait out the rest of the minute. The join
  // in turn must come before the locals that the thread captured by reference go away.
  finished = true;
  guard.join();
  EXPECT_EQ(result.outcome, Outcome::Converted) << result.message;
  // The flood is 1048576 / 64 = 16384 lines, and the two status steps add one line each; the pages
  // step adds none. The exact total of 16386 shows that no line was lost or split.
  EXPECT_EQ(result.output.size(), 2u + 1048576 / 64);
}

// Progress arrives in the order the module wrote it and always ends with the final word.
TEST(HostProgress, ReportsChangesInOrderEndingWithTheFinalStatus) {
  // The pauses keep the states apart long enough for the host to notice them one by one. The
  // checks still do not demand that each state is seen, only the order and the last one.
  StandinRun run("status:2;sleep:60;pages:4:1;sleep:60;pages:4:2;sleep:60;status:Done:4:2");
  std::vector<quillet_host::Progress> seen;
  // Captures seen by reference, so the list must outlive the run; it is read only after Convert
  // has returned.
  run.options.onProgress = [&](const quillet_host::Progress& p) { seen.push_back(p); };
  const ConversionResult result = Convert(run.request, run.options);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, Status::Done);
  EXPECT_EQ(seen.back().pagesPrinted, 2);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].pagesPrinted, seen[i - 1].pagesPrinted);
    // Neighbours must differ in status or in pages: Info with 1 page then Info with 2 is fine, and
    // so is Info with 2 then Done with 2, but Info with 2 twice in a row fails.
    EXPECT_FALSE(seen[i].status == seen[i - 1].status &&
                 seen[i].pagesPrinted == seen[i - 1].pagesPrinted)
        << "a reading that changed nothing was reported";
  }
}

}  // namespace
