#include "jobs/spooler_poll.h"

#include <gtest/gtest.h>

#include "app/quillet_app.h"
#include "jobs/quillet_module.h"
#include "support/fake_ports.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_core::QuilletApp;

struct PollCase {
  const char* what;
  std::vector<std::int32_t> tracked;
  std::set<std::int32_t> inSpooler;
  bool printerExists;
  int expectedQueries;
  bool endsRun;
};
using quillet_test::PrintTo;

class PollSpoolerJobsTest : public testing::TestWithParam<PollCase> {};

TEST_P(PollSpoolerJobsTest, EndsTheRunOnlyWhenNoTrackedJobIsLeft) {
  const PollCase& c = GetParam();
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app(fakes.ports, sink);
  quillet_protocol::SetFieldText(app.settings.printerName, u"P");
  OpenPrivateRegion(app);
  sink.app = &app;
  if (c.printerExists)
    fakes.spooler.printers.insert(u"P");
  fakes.spooler.jobs = c.inSpooler;
  for (const std::int32_t id : c.tracked) {
    app.jobs.emplace(id, std::make_shared<QuilletApp::PrintJob>(QuilletApp::PrintJob{id, 0}));
  }

  quillet_core::PollSpoolerJobs(app);
  EXPECT_EQ(fakes.spooler.jobQueries, c.expectedQueries);
  EXPECT_EQ(fakes.spooler.opens, c.tracked.empty() ? 0 : 1);
  EXPECT_EQ(fakes.runLoop.quitCode.has_value(), c.endsRun);
  EXPECT_EQ(sink.app == nullptr, c.endsRun);
  EXPECT_EQ(fakes.console.text, c.endsRun ? "Quillet Status: InactivityTimeout\n" : "");
  EXPECT_EQ(app.jobs.size(), c.tracked.size());  // the poll never changes the table
}

// With jobs 3 and 8 tracked and both queued, job 3 answers the question and 1 query is enough; if
// only 8 is queued, 2 are needed. For -5 and 2, an unsigned order would meet 2 first and stop
// after 1 query, so the expected 2 prove signed order.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollSpoolerJobsTest,
    testing::Values(PollCase{"empty_table", {}, {}, true, 0, false},
                    PollCase{"lower_gone_other_queued", {3, 8}, {8}, true, 2, false},
                    PollCase{"lower_queued_stops_there", {3, 8}, {3, 8}, true, 1, false},
                    PollCase{"all_gone", {3, 8}, {}, true, 2, true},
                    PollCase{"printer_gone", {3}, {3}, false, 0, true},
                    PollCase{"negative_ids_in_signed_order", {-5, 2}, {2}, true, 2, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace quillet_test
