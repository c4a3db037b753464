// Whole runs of the real module binary with the scripted driver plugin behind a queue of a
// private print server: the queue's PPD names the plugin as its driver file, an SDK stand-in
// owns the shared record, and the script decides which job events come and when.
#include <gtest/gtest.h>

#include <string>

#include "scripted_queue.h"
#include "settings/status.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_protocol::Cancelled;
using quillet_protocol::Done;
using quillet_protocol::Error;
using quillet_protocol::InactivityTimeout;

struct ScriptCase {
  const char* what;
  const char* script;
  int method;
  std::string console;  // the module's lines, before the stand-in's own
  int status, jobId, pages;
  int exitStatus;
};
using quillet_test::PrintTo;

class ScriptedModuleTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptedModuleTest, TheRunEndsAsItsEventsSay) {
  const ScriptCase& c = GetParam();
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ScriptedQueue queue;
  ASSERT_TRUE(queue.ready()) << queue.why();
  const ChildResult run = queue.Run(c.script, c.method);
  EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
  std::string console = c.console;
  const std::string input = "<input>";
  for (std::size_t at; (at = console.find(input)) != std::string::npos;)
    console.replace(at, input.size(), queue.input());
  EXPECT_EQ(run.out, console + "sdk: module exit " + std::to_string(c.exitStatus) + "\n" +
                         queue.Record(c.status, c.jobId, c.pages, c.method))
      << run.err << queue.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ScriptedModuleTest,
    testing::Values(
        ScriptCase{"first_cancelled_second_done",
                   "after 50ms: 2 21; 2 22; 6 21; 9 21; 6 22; 6 22; 4 22\n", 3,
                   "Quillet Status: ReadyToPrint\n"
                   "Quillet Status: Cancelled, JobID: 21, Pages printed: 1\n"
                   "Quillet Status: Done, JobID: 22, Pages printed: 2\n",
                   Done, 22, 2, 0},
        ScriptCase{"first_done_second_cancelled",
                   "after 50ms: 2 21; 2 22; 6 21; 4 21; 6 22; 9 22\n", 3,
                   "Quillet Status: ReadyToPrint\n"
                   "Quillet Status: Done, JobID: 21, Pages printed: 1\n"
                   "Quillet Status: Cancelled, JobID: 22, Pages printed: 1\n",
                   Cancelled, 22, 1, 255},
        ScriptCase{"event_for_an_untracked_job", "after 50ms: 2 5; 6 9\n", 3,
                   "Quillet Status: ReadyToPrint\n"
                   "Quillet Error: Failed to find the internal job entry for the print job. "
                   "9JobID: 9\n"
                   "Quillet Status: Error\n",
                   Error, 0, 0, 255},
        // Events fired while the driver is still being configured are not the run's: only the
        // later job ends it.
        ScriptCase{"events_during_configuration_have_no_effect",
                   "on put 10: 2 5; 6 5; 4 5\nafter 50ms: 2 8; 6 8; 4 8\n", 3,
                   "Quillet Status: ReadyToPrint\n"
                   "Quillet Status: Done, JobID: 8, Pages printed: 1\n",
                   Done, 8, 1, 0},
        ScriptCase{"batch_convert_with_events_inside_the_call",
                   "on method 40: 2 7; 6 7; 6 7; 4 7\n", 1,
                   "Quillet Status: ReadyToPrint\n"
                   "Quillet Info: Printing to PDF Printer using BatchConvert('<input>')\n"
                   "Quillet Status: Done, JobID: 7, Pages printed: 2\n",
                   Done, 7, 2, 0},
        ScriptCase{"batch_convert_whose_job_is_cancelled_inside_the_call",
                   "on method 40: 2 7; 6 7; 9 7\n", 1,
                   "Quillet Status: ReadyToPrint\n"
                   "Quillet Info: Printing to PDF Printer using BatchConvert('<input>')\n"
                   "Quillet Status: Cancelled, JobID: 7, Pages printed: 1\n",
                   Cancelled, 7, 1, 255},
        // A job the server never had: the first activity tick finds none of the tracked jobs in
        // the spooler (about 10 s).
        ScriptCase{"spooler_poll_ends_a_run_whose_job_is_gone", "after 50ms: 2 987654\n", 3,
                   "Quillet Status: ReadyToPrint\n"
                   "Quillet Status: InactivityTimeout\n",
                   InactivityTimeout, 0, 0, 255}),
    [](const auto& info) { return std::string(info.param.what); });

// A driver that answers the in-memory data call of a starting job with that job's page and end
// and a new job's start and cancellation, again on every such call: the module handles what
// came inside each call once the call has returned, and the run ends with the first job's end
// instead of recursing until its stack overflows.
TEST(ScriptedModuleReentranceTest, EventsFromInsideTheDataCallEndTheRunCleanly) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ScriptedQueue queue;
  ASSERT_TRUE(queue.ready()) << queue.why();
  const ChildResult run =
      queue.RunWithConfig("after 50ms: 2 5\non method 124: 6 5; 4 5; 2 6; 9 6\n",
                          "\"get-output-pdf-inmemory\": true, \"printing-method\": 3");
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << queue.Log();
  EXPECT_EQ(run.out, "Quillet Status: ReadyToPrint\n") << queue.Log();
  // One data call: the second job's start came after the run had ended.
  const std::string log = queue.Log();
  std::size_t calls = 0;
  for (std::size_t at = 0; (at = log.find("method 124 ", at)) != std::string::npos; ++at)
    ++calls;
  EXPECT_EQ(calls, 1u) << log;
}

}  // namespace
}  // namespace quillet_test
