// The sink's handlers, one event at a time, on an app whose record is a private region.
#include <gtest/gtest.h>

#include "app/quillet_app.h"
#include "jobs/quillet_module.h"
#include "protocol/dispids.h"
#include "support/fake_driver.h"
#include "support/fake_ports.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_core::QuilletApp;
namespace dispid = quillet_protocol::dispid;

struct SinkFixture {
  SinkFixture() : app(fakes.ports, sink) {
    quillet_protocol::SetFieldText(app.settings.outputFile, u"/out/a.pdf");
    OpenPrivateRegion(app);
    app.driver = std::make_unique<FakeDriver>(driver);
    sink.app = &app;
  }
  ~SinkFixture() { app.driver.reset(); }

  std::int32_t Fire(std::int32_t id, std::int32_t jobId) {
    const quillet_core::platform::DispatchValue args[] = {jobId};
    return sink.Invoke(id, args);
  }

  FakePorts fakes;
  FakeDriverState driver;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app;
};

TEST(JobEventsTest, NothingHappensWhileTheAppPointerIsNull) {
  SinkFixture f;
  f.sink.app = nullptr;
  for (const std::int32_t id : {2, 4, 6, 8, 9})
    EXPECT_EQ(f.Fire(id, 1), 0);
  EXPECT_TRUE(f.app.jobs.empty());
  EXPECT_EQ(f.fakes.console.text, "");
  EXPECT_TRUE(f.driver.calls.empty());
  EXPECT_FALSE(f.fakes.runLoop.quitCode.has_value());
}

TEST(JobEventsTest, IgnoredAndUnknownEventsAreAnsweredWithSuccess) {
  SinkFixture f;
  for (const std::int32_t id : {1, 3, 5, 7, 0, 10, 124, -1})
    EXPECT_EQ(f.Fire(id, 1), 0);
  // An event that carries no job id is dropped.
  EXPECT_EQ(f.sink.Invoke(dispid::EVENT_PAGE_PRINTED, {}), 0);
  const quillet_core::platform::DispatchValue text[] = {std::u16string(u"7")};
  EXPECT_EQ(f.sink.Invoke(dispid::EVENT_PAGE_PRINTED, text), 0);
  EXPECT_EQ(f.fakes.console.text, "");
  EXPECT_FALSE(f.fakes.runLoop.quitCode.has_value());
}

TEST(JobEventsTest, StartDocPostTwiceRestartsTheJob) {
  SinkFixture f;
  f.Fire(dispid::EVENT_START_DOC_POST, 4);
  f.Fire(dispid::EVENT_PAGE_PRINTED, 4);
  f.Fire(dispid::EVENT_START_DOC_POST, 4);
  ASSERT_EQ(f.app.jobs.size(), 1u);
  EXPECT_EQ(f.app.jobs.at(4)->pagesPrinted, 0);
  EXPECT_EQ(f.fakes.console.text,
            "Quillet Error: Receiving StartDocPost event for same print job more than once is an "
            "error. JobID: 4\n");
  EXPECT_FALSE(f.fakes.runLoop.quitCode.has_value());
}

TEST(JobEventsTest, AMissingOutputFileIsReportedAndTheJobStillFinishes) {
  SinkFixture f;
  f.app.settings.outputFile[0] = u'\0';
  f.Fire(dispid::EVENT_START_DOC_POST, 4);
  f.Fire(dispid::EVENT_JOB_FINISHED, 4);
  EXPECT_EQ(f.fakes.console.text,
            "Quillet Error: No output file (setting 'output-file') for print job was specified\n"
            "Quillet Status: Done, JobID: 4, Pages printed: 0\n");
  EXPECT_EQ(f.fakes.runLoop.quitCode, 0);
}

struct UntrackedCase {
  const char* what;
  std::int32_t event;
  std::int32_t dataCount;  // what DISPID 124 returns
  bool failsData;
  std::string output;
  bool quits;
};
using quillet_test::PrintTo;

class UntrackedJobTest : public testing::TestWithParam<UntrackedCase> {};

const std::string kUntracked =
    "Quillet Error: Failed to find the internal job entry for the print job. 9JobID: 9\n"
    "Quillet Status: Error\n";

TEST_P(UntrackedJobTest, EndsTheRunAsAnErrorWithoutTouchingTheTable) {
  const UntrackedCase& c = GetParam();
  SinkFixture f;
  f.Fire(dispid::EVENT_START_DOC_POST, 3);
  f.driver.methodResults[124] = c.dataCount;
  if (c.failsData)
    f.driver.failures["method 124"] = static_cast<std::int32_t>(0x80004005u);
  f.Fire(c.event, 9);
  EXPECT_EQ(f.fakes.console.text, c.output);
  EXPECT_EQ(f.fakes.runLoop.quitCode.has_value(), c.quits);
  if (c.quits) {
    EXPECT_EQ(f.app.exitCode, -1);
  }
  EXPECT_EQ(f.app.jobs.size(), 1u);
  EXPECT_EQ(f.app.jobs.at(3)->pagesPrinted, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntrackedJobTest,
    testing::Values(
        UntrackedCase{"finished", dispid::EVENT_JOB_FINISHED, 0, false, kUntracked, true},
        UntrackedCase{"page", dispid::EVENT_PAGE_PRINTED, 0, false, kUntracked, true},
        UntrackedCase{"cancelled", dispid::EVENT_JOB_CANCELLED, 0, false, kUntracked, true},
        UntrackedCase{"data_with_count", dispid::EVENT_JOB_DATA, 1, false, kUntracked, true},
        UntrackedCase{"data_without_count", dispid::EVENT_JOB_DATA, 0, false, "", false},
        UntrackedCase{"data_negative_count", dispid::EVENT_JOB_DATA, -4, false, "", false},
        // A failing data call counts as no data.
        UntrackedCase{"data_call_fails", dispid::EVENT_JOB_DATA, 1, true,
                      "Quillet Warning: Failed to fetch the data of print job 9: "
                      "error 0x80004005 (scripted failure)\n",
                      false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(JobEventsTest, TheJobDataBufferIsAllocatedOnceOnTheFirstDataEvent) {
  SinkFixture f;
  EXPECT_EQ(f.app.jobInfoBuffer, nullptr);
  f.Fire(dispid::EVENT_JOB_DATA, 77);  // untracked, but no data: nothing else happens
  ASSERT_NE(f.app.jobInfoBuffer, nullptr);
  const std::uint8_t* first = f.app.jobInfoBuffer.get();
  f.Fire(dispid::EVENT_JOB_DATA, 78);
  EXPECT_EQ(f.app.jobInfoBuffer.get(), first);
  EXPECT_EQ(f.driver.calls, (std::vector<std::string>{"method 124 I4:77 BUF:32768 I4:32768",
                                                      "method 124 I4:78 BUF:32768 I4:32768"}));
}

TEST(JobEventsTest, InMemoryJobsEndWithoutAStatusButStillLeaveTheTable) {
  SinkFixture f;
  f.app.settings.getOutputPdfInmemory = 1;
  f.Fire(dispid::EVENT_START_DOC_POST, 5);
  f.Fire(dispid::EVENT_PAGE_PRINTED, 5);
  f.Fire(dispid::EVENT_JOB_CANCELLED, 5);
  EXPECT_EQ(f.fakes.console.text, "");
  EXPECT_TRUE(f.app.jobs.empty());
  EXPECT_EQ(f.fakes.runLoop.quitCode, -1);
}

// A cancelled job's reason, as the driver gives it (DISPID 125), comes as a warning line
// before the status; a driver with no reason, or without the call, adds nothing.
struct GivenUpCase {
  const char* what;
  const char16_t* reason;  // null: the driver does not know the call
  std::string output;
  friend void PrintTo(const GivenUpCase& c, std::ostream* os) { *os << c.what; }
};

class GivenUpJobTest : public testing::TestWithParam<GivenUpCase> {};

TEST_P(GivenUpJobTest, TellsTheDriversReasonBeforeTheStatus) {
  const GivenUpCase& c = GetParam();
  SinkFixture f;
  if (c.reason != nullptr)
    f.driver.methodTexts[dispid::JOB_FAILURE] = c.reason;
  else
    f.driver.failures["method 125"] = static_cast<std::int32_t>(0x80020003u);
  f.Fire(dispid::EVENT_START_DOC_POST, 5);
  f.Fire(dispid::EVENT_JOB_CANCELLED, 5);
  EXPECT_EQ(f.fakes.console.text, c.output);
  EXPECT_EQ(f.driver.calls.back(), "method 125 I4:5");
  EXPECT_EQ(f.fakes.runLoop.quitCode, -1);
}

const std::string kCancelled = "Quillet Status: Cancelled, JobID: 5, Pages printed: 0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, GivenUpJobTest,
    testing::Values(
        GivenUpCase{"reason", u"the PDF could not be written: No space left on device",
                    "Quillet Warning: the PDF could not be written: No space left on device\n" +
                        kCancelled},
        GivenUpCase{"reason_of_several_lines", u"first\nsecond\r\tthird",
                    "Quillet Warning: first second  third\n" + kCancelled},
        GivenUpCase{"no_reason", u"", kCancelled},
        GivenUpCase{"driver_without_the_call", nullptr, kCancelled}),
    [](const auto& info) { return std::string(info.param.what); });

// Events that the driver fires from inside a call that a handler made wait until the call has
// returned, and are then handled in the order they came.
TEST(ReentrantEventsTest, WaitForTheHandlersCallToReturnAndComeInOrder) {
  SinkFixture f;
  f.driver.sink = &f.sink;
  f.app.settings.getOutputPdfInmemory = 1;
  int calls = 0;
  int pagesSeenInsideTheCall = -1;
  f.driver.during["method 124"] = [&] {
    if (++calls > 1)
      return;
    f.driver.Fire(dispid::EVENT_PAGE_PRINTED, 5);
    f.driver.Fire(dispid::EVENT_START_DOC_POST, 6);
    f.driver.Fire(dispid::EVENT_JOB_FINISHED, 5);
    pagesSeenInsideTheCall = f.app.jobs.at(5)->pagesPrinted;
  };
  f.Fire(dispid::EVENT_START_DOC_POST, 5);
  EXPECT_EQ(pagesSeenInsideTheCall, 0);
  // In order: the page, job 6 with its own data call, then job 5's end (no status in memory).
  EXPECT_EQ(f.driver.calls, (std::vector<std::string>{"method 124 I4:5 BUF:null/0 I4:0",
                                                      "method 124 I4:6 BUF:null/0 I4:0"}));
  EXPECT_FALSE(f.app.jobs.contains(5));
  ASSERT_TRUE(f.app.jobs.contains(6));
  EXPECT_EQ(f.fakes.console.text, "");
  EXPECT_FALSE(f.fakes.runLoop.quitCode.has_value());
}

// The data event's handler looks at the table only once the events from inside its call are
// handled, as if they had come during the call.
TEST(ReentrantEventsTest, AreHandledBeforeTheHandlerGoesOnAfterItsCall) {
  SinkFixture f;
  f.driver.sink = &f.sink;
  f.Fire(dispid::EVENT_START_DOC_POST, 3);
  f.driver.methodResults[124] = 10;
  f.driver.during["method 124"] = [&] { f.driver.Fire(dispid::EVENT_PAGE_PRINTED, 3); };
  f.Fire(dispid::EVENT_JOB_DATA, 3);
  EXPECT_EQ(f.app.jobs.at(3)->pagesPrinted, 1);
  EXPECT_EQ(f.fakes.console.text, "");
  EXPECT_FALSE(f.fakes.runLoop.quitCode.has_value());
}

// A driver that answers each data call with a new job and its end: the run that the first
// finished job ended is over, and what the driver says to it afterwards is dropped.
TEST(ReentrantEventsTest, ADriverThatKeepsAnsweringCannotOutliveTheRunsEnd) {
  SinkFixture f;
  f.driver.sink = &f.sink;
  f.app.settings.getOutputPdfInmemory = 1;
  f.driver.during["method 124"] = [&] {
    f.driver.Fire(dispid::EVENT_PAGE_PRINTED, 5);
    f.driver.Fire(dispid::EVENT_JOB_FINISHED, 5);
    f.driver.Fire(dispid::EVENT_START_DOC_POST, 6);
    f.driver.Fire(dispid::EVENT_JOB_CANCELLED, 6);
  };
  f.Fire(dispid::EVENT_START_DOC_POST, 5);
  EXPECT_EQ(f.fakes.runLoop.quitCode, 0);
  EXPECT_EQ(f.fakes.runLoop.quitRequests, 1);
  EXPECT_TRUE(f.app.jobs.empty());
  EXPECT_EQ(f.fakes.console.text, "");
  EXPECT_EQ(f.driver.calls.size(), 1u);
}

// A driver that answers every data call with another start of the same job, without end: the
// module handles a bounded number of them, iteratively, then ends the run as an error.
TEST(ReentrantEventsTest, AnEndlessStormIsCutOffAsAnError) {
  SinkFixture f;
  f.driver.sink = &f.sink;
  f.app.settings.getOutputPdfInmemory = 1;
  f.driver.during["method 124"] = [&] { f.driver.Fire(dispid::EVENT_START_DOC_POST, 6); };
  f.Fire(dispid::EVENT_START_DOC_POST, 6);
  constexpr std::size_t kLimit = quillet_core::CATLQuilletModule::MAX_EVENTS_FROM_INSIDE_CALLS;
  EXPECT_EQ(f.driver.calls.size(), kLimit + 1);
  const std::string last =
      "Quillet Error: The printer driver keeps firing events from inside the module's calls\n"
      "Quillet Status: Error\n";
  ASSERT_GE(f.fakes.console.text.size(), last.size());
  EXPECT_EQ(f.fakes.console.text.substr(f.fakes.console.text.size() - last.size()), last);
  EXPECT_EQ(f.fakes.runLoop.quitCode, -1);
  // Later events are handled as ever, one at a time.
  f.driver.during.clear();
  f.app.quitting = false;
  f.Fire(dispid::EVENT_JOB_FINISHED, 6);
  EXPECT_TRUE(f.app.jobs.empty());
}

}  // namespace
}  // namespace quillet_test
