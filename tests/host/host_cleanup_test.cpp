// The region and its lock object are removed at the end of every run, whatever the module did.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "quillet/host.h"
#include "standin_run.h"
#include "support/named_case.h"

namespace {

using quillet_host::ConversionResult;
using quillet_host_test::ShmExists;
using quillet_host_test::StandinRun;

struct CleanupCase {
  const char* name;
  const char* script;
};

using quillet_test::PrintTo;

class ObjectsRemoved : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(ObjectsRemoved, AfterTheRun) {
  StandinRun run(GetParam().script);
  const ConversionResult result = quillet_host::Convert(run.request, run.options);
  ASSERT_FALSE(result.regionName.empty()) << result.message;
  // The stand-in found the region, with its mode, while it ran.
  EXPECT_TRUE(quillet_host_test::HasLine(result.output, "standin: region-mode=600"))
      << result.message;
  EXPECT_FALSE(ShmExists(result.regionName)) << result.regionName;
  EXPECT_FALSE(ShmExists(result.lockName)) << result.lockName;
}

INSTANTIATE_TEST_SUITE_P(Host, ObjectsRemoved,
                         ::testing::Values(CleanupCase{"Done", "dump;status:2;status:3:1:1"},
                                           CleanupCase{"Failed", "dump;exit:-3"},
                                           CleanupCase{"SegfaultHoldingTheLock",
                                                       "dump;status:2;lock;segv"},
                                           CleanupCase{"KilledHoldingTheLock", "dump;lock;kill"},
                                           CleanupCase{"ExitHoldingTheLock", "dump;lock;exit:-1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a crash with the lock held, the final reading still comes through (the kernel drops the
// dead holder's lock) and shows what the module wrote last.
TEST(ObjectsRemoved, FinalReadingAfterACrashWithTheLockHeld) {
  StandinRun run("status:2;pages:6:4;lock;segv");
  const ConversionResult result = quillet_host::Convert(run.request, run.options);
  EXPECT_EQ(result.signal, 11);
  EXPECT_EQ(result.last.status, quillet_host::Status::Info);
  EXPECT_EQ(result.last.jobId, 6);
  EXPECT_EQ(result.last.pagesPrinted, 4);
}

}  // namespace
