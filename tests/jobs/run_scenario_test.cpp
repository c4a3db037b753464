// Whole runs on the real core: console bytes, the SDK record's status fields and the exit code.
#include <gtest/gtest.h>

#include "app/app_window.h"
#include "protocol/dispids.h"
#include "settings/status.h"
#include "support/named_case.h"
#include "support/run_fixture.h"

namespace quillet_test {
namespace {

using quillet_protocol::PrintingMethod;
namespace dispid = quillet_protocol::dispid;

// Set-up that succeeds leaves this line on the console first. The runs that fail before the loop
// starts, with -3 or without a window, expect text without it.
constexpr char kReady[] = "Quillet Status: ReadyToPrint\n";

// The record holds the method as a plain 32-bit number, so the enumerator has to be converted
// before it is written there.
std::int32_t MethodValue(PrintingMethod method) {
  return static_cast<std::int32_t>(method);
}

TEST(RunScenarioTest, OneConversionThroughTheRegisteredPrintCommand) {
  RunFixture run;
  run.fakes.shell.commands[u".txt|print"] = u"editor /p \"%1\"";
  run.ThenFire(dispid::EVENT_START_DOC_POST, 7);
  run.ThenFire(dispid::EVENT_PAGE_PRINTED, 7);
  run.Then([&] {
    EXPECT_EQ(run.Status(), quillet_protocol::Info);
    EXPECT_EQ(run.JobId(), 7);
    EXPECT_EQ(run.Pages(), 1);
  });
  run.ThenFire(dispid::EVENT_PAGE_PRINTED, 7);
  run.ThenFire(dispid::EVENT_JOB_FINISHED, 7);

  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.fakes.console.text,
            std::string(kReady) + "Quillet Status: Done, JobID: 7, Pages printed: 2\n");
  EXPECT_EQ(run.Status(), quillet_protocol::Done);
  EXPECT_EQ(run.JobId(), 7);
  EXPECT_EQ(run.Pages(), 2);
  EXPECT_EQ(run.fakes.shell.executed, std::vector<std::u16string>{u"print /docs/report.txt"});
}

// The two endings belong to jobs 3 and 4 in that order, and so do the two console lines. The exit
// code and the final status follow from the second ending.
struct TwoJobsCase {
  const char* what;
  std::int32_t firstEnding, secondEnding;
  const char* firstLine;
  const char* secondLine;
  std::int32_t exitCode;
  std::int32_t finalStatus;
};
using quillet_test::PrintTo;

class TwoJobsTest : public testing::TestWithParam<TwoJobsCase> {};

// Both jobs are in the table before the first one ends, and only job 4 prints a page. The lines
// must therefore count 0 pages for job 3 and 1 for job 4, which shows that pages are counted per
// job. A cancellation of job 3 followed by a normal end of job 4 still gives exit code 0.
TEST_P(TwoJobsTest, TheEventThatEmptiesTheTableDecidesTheExitCode) {
  const TwoJobsCase& c = GetParam();
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::ExternalProcessToPrint);
  run.ThenFire(dispid::EVENT_START_DOC_POST, 3);
  run.ThenFire(dispid::EVENT_START_DOC_POST, 4);
  run.ThenFire(dispid::EVENT_PAGE_PRINTED, 4);
  run.ThenFire(c.firstEnding, 3);
  // Placed between the two endings: job 4 is still in the table here, so the end of job 3 must not
  // have asked the loop to quit.
  run.Then([&] { EXPECT_FALSE(run.fakes.runLoop.quitCode.has_value()); });
  run.ThenFire(c.secondEnding, 4);

  EXPECT_EQ(run.Run(), c.exitCode);
  EXPECT_EQ(run.fakes.console.text, std::string(kReady) + c.firstLine + c.secondLine);
  EXPECT_EQ(run.Status(), c.finalStatus);
  // The record describes the job that ended last, so in both cases it shows job 4 and its single
  // page.
  EXPECT_EQ(run.JobId(), 4);
  EXPECT_EQ(run.Pages(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoJobsTest,
    testing::Values(TwoJobsCase{"first_cancelled_second_done", dispid::EVENT_JOB_CANCELLED,
                                dispid::EVENT_JOB_FINISHED,
                                "Quillet Status: Cancelled, JobID: 3, Pages printed: 0\n",
                                "Quillet Status: Done, JobID: 4, Pages printed: 1\n", 0,
                                quillet_protocol::Done},
                    TwoJobsCase{"first_done_second_cancelled", dispid::EVENT_JOB_FINISHED,
                                dispid::EVENT_JOB_CANCELLED,
                                "Quillet Status: Done, JobID: 3, Pages printed: 0\n",
                                "Quillet Status: Cancelled, JobID: 4, Pages printed: 1\n", -1,
                                quillet_protocol::Cancelled}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RunScenarioTest, AnEventForAnUntrackedJobEndsTheRunAsAnError) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::None);
  run.ThenFire(dispid::EVENT_PAGE_PRINTED, 12);

  EXPECT_EQ(run.Run(), -1);
  EXPECT_EQ(run.fakes.console.text,
            std::string(kReady) +
                "Quillet Error: Failed to find the internal job entry for the print job. "
                "12JobID: 12\nQuillet Status: Error\n");
  EXPECT_EQ(run.Status(), quillet_protocol::Error);
  EXPECT_EQ(run.JobId(), 0);
}

TEST(RunScenarioTest, EventsDuringConfigurationChangeNothing) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::None);
  // These events are fired from inside the driver's "put 10" call, while set-up is still
  // configuring the driver. They cover a job that starts and prints, and the end of a job that
  // never started.
  run.driver.during["put 10"] = [&] {
    run.driver.Fire(dispid::EVENT_START_DOC_POST, 5);
    run.driver.Fire(dispid::EVENT_PAGE_PRINTED, 5);
    run.driver.Fire(dispid::EVENT_JOB_FINISHED, 99);
  };
  // Checked from inside the loop, so an event that had been put off during configuration, rather
  // than dropped, would show up here.
  run.Then([&] { EXPECT_TRUE(run.fakes.runLoop.queue.empty()); });
  // One millisecond past the inactivity limit of 120000. With no job under way the run can end
  // only through this timeout.
  run.ThenTickAt(120001);

  EXPECT_EQ(run.Run(), -1);
  EXPECT_EQ(run.fakes.console.text, std::string(kReady) + "Quillet Status: InactivityTimeout\n");
}

// The driver raises its events before "method 40" returns, so the job has started, printed and
// been cancelled by the time the call is over. No later event or tick is lined up to end the run.
TEST(RunScenarioTest, BatchConvertHandlesTheJobsEventsInsideTheCall) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::BatchConvert);
  run.driver.during["method 40"] = [&] {
    run.driver.Fire(dispid::EVENT_START_DOC_POST, 8);
    run.driver.Fire(dispid::EVENT_PAGE_PRINTED, 8);
    run.driver.Fire(dispid::EVENT_JOB_CANCELLED, 8);
  };

  // The cancellation's code, set while the call ran, is the one the run ends with.
  EXPECT_EQ(run.Run(), -1);
  // BatchConvert does not need an associated application, so the missing print command is a
  // warning here and the conversion goes on. When the run has to launch an application, the same
  // text is an error. The cancellation comes last because it is raised inside the call announced
  // on the line before.
  EXPECT_EQ(run.fakes.console.text,
            std::string(kReady) +
                "Quillet Warning: Could not find associated application on the system to print "
                "this type of file '.txt'\n"
                "Quillet Info: Printing to PDF Printer using BatchConvert('/docs/report.txt')\n"
                "Quillet Status: Cancelled, JobID: 8, Pages printed: 1\n");
}

// Without events no job enters the table, so there is no Done line to wait for, and a conversion
// call that succeeds ends the run with 0.
TEST(RunScenarioTest, BatchConvertWithoutEventsEndsWithZero) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::BatchConvert);
  // With a print command registered for .txt, the warning about a missing application stays out of
  // the expected text.
  run.fakes.shell.commands[u".txt|print"] = u"editor";
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.fakes.console.text,
            std::string(kReady) +
                "Quillet Info: Printing to PDF Printer using BatchConvert('/docs/report.txt')\n");
}

TEST(RunScenarioTest, AFailingBatchConvertEndsTheRunWithMinusOne) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::BatchConvert);
  run.fakes.shell.commands[u".txt|print"] = u"editor";
  // The code has its top bit set, so it is written as unsigned and cast: 0x80004005 becomes
  // -2147467259. The message must show it as the eight hex digits again, followed by the driver's
  // description in brackets.
  run.driver.failures["method 40"] = static_cast<std::int32_t>(0x80004005u);
  EXPECT_EQ(run.Run(), -1);
  EXPECT_EQ(run.fakes.console.text,
            std::string(kReady) +
                "Quillet Info: Printing to PDF Printer using BatchConvert('/docs/report.txt')\n"
                "Quillet Error: BatchConvert('/docs/report.txt') failed with error 0x80004005 "
                "(scripted failure)\n");
}

TEST(RunScenarioTest, InMemoryOutputPublishesNoEndOfJob) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::None);
  run.layout.record.getOutputPdfInmemory = 1;
  run.driver.methodResults[124] = 100;
  run.ThenFire(dispid::EVENT_START_DOC_POST, 2);  // before any event 8: no buffer yet
  run.ThenFire(dispid::EVENT_JOB_DATA, 2);
  run.ThenFire(dispid::EVENT_START_DOC_POST, 3);  // after it: the buffer, with size 0
  run.ThenFire(dispid::EVENT_PAGE_PRINTED, 3);
  run.ThenFire(dispid::EVENT_JOB_FINISHED, 2);
  run.ThenFire(dispid::EVENT_JOB_FINISHED, 3);

  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.fakes.console.text, kReady);
  EXPECT_EQ(run.Status(), quillet_protocol::Info);
  EXPECT_EQ(run.Pages(), 1);
  std::vector<std::string> dataCalls;
  for (const auto& call : run.driver.calls) {
    if (call.starts_with("method 124"))
      dataCalls.push_back(call);
  }
  EXPECT_EQ(dataCalls, (std::vector<std::string>{"method 124 I4:2 BUF:null/0 I4:0",
                                                 "method 124 I4:2 BUF:32768 I4:32768",
                                                 "method 124 I4:3 BUF:0 I4:0"}));
}

struct MethodCase {
  std::int32_t method;
};

class PrintingMethodRunTest : public testing::TestWithParam<MethodCase> {};

TEST_P(PrintingMethodRunTest, OnlyTheTwoOwnMethodsStartPrinting) {
  const MethodCase& c = GetParam();
  RunFixture run;
  run.layout.record.printingMethod = c.method;
  run.fakes.shell.commands[u".txt|print"] = u"editor";
  run.ThenTickAt(120000);  // exactly the limit: not idle yet
  run.ThenTickAt(120001);

  const std::int32_t code = run.Run();
  const bool batch = c.method == MethodValue(PrintingMethod::BatchConvert);
  EXPECT_EQ(code, batch ? 0 : -1);
  EXPECT_EQ(run.fakes.shell.executed.size(),
            c.method == MethodValue(PrintingMethod::LaunchProcessToPrint) ? 1u : 0u);
  const bool batchCalled =
      std::ranges::count(run.driver.calls, std::string("method 40 BSTR:/docs/report.txt")) == 1;
  EXPECT_EQ(batchCalled, batch);
  if (!batch) {
    EXPECT_TRUE(run.fakes.console.text.ends_with("Quillet Status: InactivityTimeout\n"));
    EXPECT_EQ(run.Status(), quillet_protocol::InactivityTimeout);
  }
}

// No name function is given, so the test framework names these cases by their index, 0 to 4, and
// not by the method's number: the case with method 7 has index 4.
INSTANTIATE_TEST_SUITE_P(Methods, PrintingMethodRunTest,
                         testing::Values(MethodCase{0}, MethodCase{1}, MethodCase{2}, MethodCase{3},
                                         MethodCase{7}));

// Job 21 is still in the spooler at the tick of 10000, so the run goes on. By 20000 it has gone
// without an ending event, and the poll ends the run with -1, long before the inactivity limit of
// 120000.
TEST(RunScenarioTest, ALostJobIsFoundByTheSpoolerPoll) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::None);
  run.ThenFire(dispid::EVENT_START_DOC_POST, 21);
  run.Then([&] { run.fakes.spooler.jobs.insert(21); });
  run.ThenTickAt(10000);
  run.Then([&] {
    EXPECT_FALSE(run.fakes.runLoop.quitCode.has_value());
    run.fakes.spooler.jobs.clear();
  });
  run.ThenTickAt(20000);
  run.ThenFire(dispid::EVENT_JOB_FINISHED, 21);  // after the poll ended the run: no effect

  EXPECT_EQ(run.Run(), -1);
  // The timeout line stands alone: the finish event that arrives afterwards adds no Done line.
  EXPECT_EQ(run.fakes.console.text, std::string(kReady) + "Quillet Status: InactivityTimeout\n");
}

TEST(RunScenarioTest, APrinterThatVanishedEndsTheRun) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::None);
  run.ThenFire(dispid::EVENT_START_DOC_POST, 21);
  run.Then([&] {
    run.fakes.spooler.jobs.insert(21);
    run.fakes.spooler.printers.clear();
  });
  run.ThenTickAt(10000);
  EXPECT_EQ(run.Run(), -1);
  EXPECT_EQ(run.fakes.spooler.jobQueries, 0);
  EXPECT_EQ(run.Status(), quillet_protocol::InactivityTimeout);
}

TEST(RunScenarioTest, AFailedLaunchEndsTheRunWithMinusOne) {
  RunFixture run;
  quillet_protocol::SetFieldText(run.layout.record.inputFile, u"/docs/table.csv");
  run.fakes.files.readable.insert(u"/docs/table.csv");
  EXPECT_EQ(run.Run(), -1);
  EXPECT_EQ(run.fakes.console.text,
            std::string(kReady) +
                "Quillet Error: Could not find associated application on the system to print "
                "this type of file '.csv'\n"
                "Quillet Error: Failed to print '/docs/table.csv'\n");
}

TEST(RunScenarioTest, TeardownDisconnectsClosesReleasesRestoresAndUnloads) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::BatchConvert);
  EXPECT_EQ(run.Run(), 0);
  const std::vector<std::string> tail(run.driver.calls.end() - 3, run.driver.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"unadvise 42", "method 26", "release"}));
  EXPECT_EQ(run.module.cookie, quillet_core::SINK_NOT_CONNECTED);
  EXPECT_EQ(run.fakes.spooler.resets, std::vector<std::u16string>{RunFixture::kPrinter});
  EXPECT_EQ(run.fakes.userSettings.emptied,
            std::vector<std::u16string>{u"Software\\Corvane PDF Printer"});
  EXPECT_EQ(run.driver.librariesAlive, 0);
  EXPECT_FALSE(run.fakes.runLoop.IsWindow());
}

// A library that answers that it cannot be unloaded yet is kept, and this does not change the exit
// code of the run.
TEST(RunScenarioTest, ALibraryThatRefusesToUnloadStaysLoaded) {
  RunFixture run;
  run.layout.record.printingMethod = MethodValue(PrintingMethod::BatchConvert);
  run.driver.canUnloadNow = false;
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.driver.librariesKeptLoaded, 1);
}

// If the driver object cannot be created, set-up ends with -3 before the loop runs. The teardown
// then neither resets the printer nor empties the user settings, unlike a run that got its object.
TEST(RunScenarioTest, WithoutADriverObjectTheTeardownLeavesThePrinterAlone) {
  RunFixture run;
  run.driver.knowsClass = false;
  EXPECT_EQ(run.Run(), -3);
  EXPECT_EQ(run.fakes.console.text, "Quillet Error: Failed to initialize Zendrel.\n");
  EXPECT_TRUE(run.fakes.spooler.resets.empty());
  EXPECT_TRUE(run.fakes.userSettings.emptied.empty());
  EXPECT_EQ(run.fakes.runLoop.runs, 0);
}

// Here the driver object exists when set-up fails, so the exit code is -3 as well, but the object
// is released and the printer is reset once.
TEST(RunScenarioTest, AFailingConfigurationCallIsAFailedSetUp) {
  RunFixture run;
  run.driver.failures["put 10"] = static_cast<std::int32_t>(0x80070057u);
  EXPECT_EQ(run.Run(), -3);
  EXPECT_EQ(run.fakes.console.text,
            "Quillet Error: The driver failed the configuration call 10 with error 0x80070057 "
            "(scripted failure)\n");
  EXPECT_EQ(run.fakes.runLoop.runs, 0);
  // The teardown still runs in full.
  EXPECT_EQ(run.driver.calls.back(), "release");
  EXPECT_EQ(run.fakes.spooler.resets.size(), 1u);
}

// A missing window gives -1, not the -3 of a failed set-up, and the spooler is not even checked,
// because the run stops before that stage.
TEST(RunScenarioTest, NoWindowMeansMinusOneAndNoStage) {
  RunFixture run;
  run.fakes.runLoop.windowCanBeCreated = false;
  EXPECT_EQ(run.Run(), -1);
  EXPECT_EQ(run.fakes.console.text, "Quillet Error: Failed to create window.\n");
  EXPECT_EQ(run.fakes.spooler.checks, 0);
}

}  // namespace
}  // namespace quillet_test
