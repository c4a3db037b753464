// SetStatus over the doubles: the three fields, the echoed line, the clock stamp and the records
// it must leave alone.
#include "settings/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>

#include "support/fake_ports.h"
#include "support/named_case.h"
#include "support/sdk_region.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using quillet_core::QuilletApp;
using quillet_core::SetStatus;
using quillet_protocol::GuidText;
using quillet_protocol::JobStatus;
using quillet_protocol::ModuleSettings;

// These offsets count from the start of the record. Field adds the record's own offset within the
// region.
constexpr std::size_t kStatus = offsetof(ModuleSettings, status);
constexpr std::size_t kJobId = offsetof(ModuleSettings, jobId);
constexpr std::size_t kPages = offsetof(ModuleSettings, pagesPrinted);

class SetStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    // Values no case passes as a job, so finding 11 and 12 afterwards means the fields were left
    // alone.
    sdk.record.jobId = 11;
    sdk.record.pagesPrinted = 12;
    // What the console held when the lock was about to be released.
    fake.sharedMemory.onRelease = [this] { textAtRelease.push_back(fake.console.text); };
    OpenSdkRegion();
  }

  void OpenSdkRegion(std::size_t size = quillet_protocol::SHARED_REGION_SIZE) {
    fake.sharedMemory.regions[u"sdk"] = MakeSdkRegion(sdk, size);
    ASSERT_TRUE(app.sharedMem.Open(u"sdk"));
  }

  const FakeSharedMemory::LockState& Lock() {
    return fake.sharedMemory.locks[u"atMemMapMutex_" + GuidText(sdk.guid)];
  }

  // Reads the region's bytes directly and not through SharedMem, so the result is what another
  // user of the region would find.
  std::int32_t Field(std::size_t offset) {
    return ReadI32(fake.sharedMemory.regions.at(u"sdk"), sdk.settingsOffset + offset);
  }

  // Declared before the app, which is built on these ports and is destroyed first.
  FakePorts fake;
  QuilletApp app{fake.ports};
  SdkRegionLayout sdk;
  std::vector<std::string> textAtRelease;
};

struct StatusCase {
  const char* what;
  JobStatus status;
  // Without a value SetStatus receives a null job, and the job fields must keep 11 and 12.
  std::optional<QuilletApp::PrintJob> job;
  std::string out;
  std::int32_t jobIdAfter;
  std::int32_t pagesAfter;
};

class StatusWriteTest : public SetStatusTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusWriteTest, WritesTheFieldsAndEchoesStatusesAboveInfo) {
  const StatusCase& c = GetParam();
  fake.clock.ticks = 98765;
  EXPECT_TRUE(SetStatus(app, c.status, c.job ? &*c.job : nullptr));
  EXPECT_EQ(Field(kStatus), c.status);
  EXPECT_EQ(Field(kJobId), c.jobIdAfter);
  EXPECT_EQ(Field(kPages), c.pagesAfter);
  EXPECT_EQ(fake.console.text, c.out);
  // The line was complete before the lock was let go.
  EXPECT_EQ(textAtRelease, std::vector<std::string>{c.out});
  EXPECT_FALSE(Lock().held);
  EXPECT_EQ(app.lastActivityTicks, 98765);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusWriteTest,
    testing::Values(
        StatusCase{"ready_to_print", quillet_protocol::ReadyToPrint, std::nullopt,
                   "Quillet Status: ReadyToPrint\n", 11, 12},
        StatusCase{"info_with_job", quillet_protocol::Info, QuilletApp::PrintJob{42, 2}, "", 42, 2},
        StatusCase{"info_without_job", quillet_protocol::Info, std::nullopt, "", 11, 12},
        StatusCase{"none_with_job", quillet_protocol::StatusNone, QuilletApp::PrintJob{5, 6}, "", 5,
                   6},
        StatusCase{"done_with_job", quillet_protocol::Done, QuilletApp::PrintJob{42, 3},
                   "Quillet Status: Done, JobID: 42, Pages printed: 3\n", 42, 3},
        StatusCase{"cancelled_with_job", quillet_protocol::Cancelled, QuilletApp::PrintJob{-7, 0},
                   "Quillet Status: Cancelled, JobID: -7, Pages printed: 0\n", -7, 0},
        StatusCase{"error_without_job", quillet_protocol::Error, std::nullopt,
                   "Quillet Status: Error\n", 11, 12},
        StatusCase{"timeout_without_job", quillet_protocol::InactivityTimeout, std::nullopt,
                   "Quillet Status: InactivityTimeout\n", 11, 12}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SetStatusTest, ATimeoutAfterDoneKeepsThatJobsFields) {
  const QuilletApp::PrintJob job{9, 4};
  SetStatus(app, quillet_protocol::Done, &job);
  SetStatus(app, quillet_protocol::InactivityTimeout, nullptr);
  EXPECT_EQ(Field(kStatus), quillet_protocol::InactivityTimeout);
  EXPECT_EQ(Field(kJobId), 9);
  EXPECT_EQ(Field(kPages), 4);
  EXPECT_EQ(fake.console.text,
            "Quillet Status: Done, JobID: 9, Pages printed: 4\n"
            "Quillet Status: InactivityTimeout\n");
}

TEST_F(SetStatusTest, WritesOnlyTheThreeFields) {
  const std::vector<std::byte> before = fake.sharedMemory.regions[u"sdk"];
  const QuilletApp::PrintJob job{1, 1};
  SetStatus(app, quillet_protocol::Done, &job);
  const std::vector<std::byte>& after = fake.sharedMemory.regions[u"sdk"];
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::size_t field = i - 32;
    if (i >= 32 && field >= kStatus && field < kPages + 4)
      continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
}

TEST_F(SetStatusTest, WritesARecordAtAnUnalignedOffset) {
  app.sharedMem.Close();
  sdk.settingsOffset = 35;
  OpenSdkRegion(35 + quillet_protocol::MODULE_SETTINGS_SIZE);
  const QuilletApp::PrintJob job{123456, 789};
  EXPECT_TRUE(SetStatus(app, quillet_protocol::Info, &job));
  EXPECT_EQ(Field(kStatus), 1);
  EXPECT_EQ(Field(kJobId), 123456);
  EXPECT_EQ(Field(kPages), 789);
}

// Each case changes the region after it was opened, so SetStatus has to check the record at every
// call and cannot trust what was found at the open.
struct RefusedRecordCase {
  const char* what;
  void (*spoil)(std::vector<std::byte>& region);
};

class RefusedRecordTest : public SetStatusTest,
                          public testing::WithParamInterface<RefusedRecordCase> {};

TEST_P(RefusedRecordTest, WritesAndPrintsNothingButStampsTheClock) {
  std::vector<std::byte>& region = fake.sharedMemory.regions[u"sdk"];
  GetParam().spoil(region);
  const std::vector<std::byte> before = region;
  fake.clock.ticks = 555;
  const QuilletApp::PrintJob job{3, 3};
  EXPECT_TRUE(SetStatus(app, quillet_protocol::Done, &job));
  EXPECT_EQ(region, before);
  EXPECT_EQ(fake.console.text, "");
  EXPECT_EQ(app.lastActivityTicks, 555);
  EXPECT_FALSE(Lock().held);
}

// The record starts at byte 32, with the magic in its first four bytes. The size 2664 is 0x0A68,
// so a low byte of 0x67 makes it 2663. An offset of 33 puts the end at 2697, one byte past the
// region's 2696.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRecordTest,
    testing::Values(
        RefusedRecordCase{"magic_changed",
                          [](std::vector<std::byte>& r) { r[32 + 3] = std::byte{'W'}; }},
        RefusedRecordCase{"magic_zeroed",
                          [](std::vector<std::byte>& r) { std::memset(r.data() + 32, 0, 4); }},
        RefusedRecordCase{"settings_size_changed",
                          [](std::vector<std::byte>& r) { r[28] = std::byte{0x67}; }},
        RefusedRecordCase{"offset_moved_beyond",
                          [](std::vector<std::byte>& r) { r[24] = std::byte{33}; }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SetStatusTest, ARegionShrunkBelowTheRecordIsRefusedLikeAChangedHeader) {
  app.sharedMem.Close();
  sdk.settingsOffset = 4200;
  OpenSdkRegion(8192);
  fake.sharedMemory.shrunkTo[u"sdk"] = 4096;
  const std::vector<std::byte> before = fake.sharedMemory.regions[u"sdk"];
  const QuilletApp::PrintJob job{3, 3};
  EXPECT_TRUE(SetStatus(app, quillet_protocol::Done, &job));
  EXPECT_EQ(fake.sharedMemory.regions[u"sdk"], before);
  EXPECT_EQ(fake.console.text, "");
}

TEST_F(SetStatusTest, ALockThatCannotBeHadWritesNothingAndReturnsFalse) {
  app.sharedMem.Close();
  fake.sharedMemory.lockWorks = false;
  OpenSdkRegion();
  const std::vector<std::byte> before = fake.sharedMemory.regions[u"sdk"];
  fake.clock.ticks = 17;
  EXPECT_FALSE(SetStatus(app, quillet_protocol::ReadyToPrint, nullptr));
  EXPECT_EQ(fake.sharedMemory.regions[u"sdk"], before);
  EXPECT_EQ(fake.console.text, "");
  EXPECT_EQ(app.lastActivityTicks, 17);
}

TEST_F(SetStatusTest, AClosedChannelStillStampsTheClock) {
  app.sharedMem.Close();
  fake.clock.ticks = -20;  // the clock may wrap around
  EXPECT_FALSE(SetStatus(app, quillet_protocol::Error, nullptr));
  EXPECT_EQ(app.lastActivityTicks, -20);
  EXPECT_EQ(fake.console.text, "");
}

}  // namespace
}  // namespace quillet_test
