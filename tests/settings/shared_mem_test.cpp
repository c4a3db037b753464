// SharedMem over the shared memory double: names, header, opening, the lock rule and the record
// bounds.
#include "settings/shared_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "support/fake_shared_memory.h"
#include "support/named_case.h"
#include "support/sdk_region.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using quillet_core::SharedMem;
using quillet_core::platform::GuidBytes;
using quillet_protocol::GuidText;

// The first three GUID fields are stored low byte first and the last eight bytes in reading order.
// So 78 56 34 12 reads as 12345678, bc 9a as 9abc and f0 de as def0, while 01 23 and the rest stay
// as they stand.
const GuidBytes kGuid{0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                      0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// The same GUID as the names spell it: lower case, with dashes and without braces, 36 characters.
const std::u16string kGuidText = u"12345678-9abc-def0-0123-456789abcdef";

struct NamesCase {
  const char* what;
  bool globalNamespace;
  // With -1 no suffix is added. The other values in the table, zero and negative ones included,
  // are appended as an underscore and a decimal number.
  std::int32_t nameSuffix;
  std::u16string mapping;
  std::u16string mutex;
};

class BuildNamesTest : public testing::TestWithParam<NamesCase> {};

// Both names are asked for together, then each alone, so a caller that needs only one may pass
// null for the other.
TEST_P(BuildNamesTest, PutsPrefixGuidAndSuffixTogether) {
  const NamesCase& c = GetParam();
  FakeSharedMemory port;
  SharedMem mem(port);
  mem.globalNamespace = c.globalNamespace;
  mem.nameSuffix = c.nameSuffix;
  std::u16string mapping, mutex;
  ASSERT_TRUE(mem.BuildNames(kGuid, &mapping, &mutex));
  EXPECT_EQ(mapping, c.mapping);
  EXPECT_EQ(mutex, c.mutex);

  // One string takes both single results in turn, so BuildNames has to replace what the output
  // already holds. Appending would leave the mutex name in front of the mapping name.
  std::u16string only;
  ASSERT_TRUE(mem.BuildNames(kGuid, nullptr, &only));
  EXPECT_EQ(only, c.mutex);
  ASSERT_TRUE(mem.BuildNames(kGuid, &only, nullptr));
  EXPECT_EQ(only, c.mapping);
}

// The lowest 32-bit value is written as -2147483647 - 1 because the literal 2147483648 does not
// fit a 32-bit int. Its name must end in _-2147483648, which an implementation that negates the
// number before printing it would get wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildNamesTest,
    testing::Values(NamesCase{"module_options", false, -1, u"atMemMap_" + kGuidText,
                              u"atMemMapMutex_" + kGuidText},
                    NamesCase{"global", true, -1, u"Global\\atMemMap_" + kGuidText,
                              u"Global\\atMemMapMutex_" + kGuidText},
                    NamesCase{"suffix", false, 7, u"atMemMap_" + kGuidText + u"_7",
                              u"atMemMapMutex_" + kGuidText + u"_7"},
                    NamesCase{"zero_suffix", false, 0, u"atMemMap_" + kGuidText + u"_0",
                              u"atMemMapMutex_" + kGuidText + u"_0"},
                    NamesCase{"negative_suffix", true, -2147483647 - 1,
                              u"Global\\atMemMap_" + kGuidText + u"_-2147483648",
                              u"Global\\atMemMapMutex_" + kGuidText + u"_-2147483648"}),
    [](const auto& info) { return std::string(info.param.what); });

// The GUID text takes 36 characters, the mapping prefix 9 and the mutex prefix 14, hence 45 and
// 50. The options keep their defaults here, so the lengths also show that a fresh SharedMem adds
// neither the Global prefix nor a suffix.
TEST(BuildNamesTest, ModuleNamesAre45And50Characters) {
  FakeSharedMemory port;
  SharedMem mem(port);
  std::u16string mapping, mutex;
  ASSERT_TRUE(mem.BuildNames(kGuid, &mapping, &mutex));
  EXPECT_EQ(mapping.size(), 45u);
  EXPECT_EQ(mutex.size(), 50u);
}

class SharedMemTest : public testing::Test {
 protected:
  // Fixes the GUID that Create receives, which makes the names it builds equal to ownName and
  // ownLock.
  void SetUp() override { port.nextGuid = kGuid; }

  // Puts an SDK region of exactly `size` bytes under `name` into the double.
  void AddSdkRegion(const std::u16string& name, const SdkRegionLayout& layout,
                    std::size_t size = quillet_protocol::SHARED_REGION_SIZE) {
    port.regions[name] = MakeSdkRegion(layout, size);
  }

  FakeSharedMemory port;
  SharedMem mem{port};
  const std::u16string ownName = u"atMemMap_" + kGuidText;
  const std::u16string ownLock = u"atMemMapMutex_" + kGuidText;
};

// Pins the header layout: the GUID in bytes 0 to 15, then four 32-bit numbers at 16, 20, 24 and
// 28. They hold the total size, zero, the record's offset and the record's size, and 32 + 2664
// gives the total of 2696.
TEST_F(SharedMemTest, CreateMakesTheNamedRegionAndWritesItsHeader) {
  ASSERT_TRUE(mem.Create());
  ASSERT_TRUE(port.regions.contains(ownName));
  const std::vector<std::byte>& bytes = port.regions[ownName];
  ASSERT_EQ(bytes.size(), 2696u);
  EXPECT_EQ(std::memcmp(bytes.data(), kGuid.data(), 16), 0);
  EXPECT_EQ(ReadI32(bytes, 16), 2696);
  EXPECT_EQ(ReadI32(bytes, 20), 0);
  EXPECT_EQ(ReadI32(bytes, 24), 32);
  EXPECT_EQ(ReadI32(bytes, 28), 2664);
  // Everything behind the header has to start out as zero.
  for (std::size_t i = 32; i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], std::byte{0}) << i;
  // Record hands out a pointer into the region itself and no copy, so writes through it reach the
  // shared bytes.
  EXPECT_EQ(mem.Record(), port.regions[ownName].data() + 32);
}

// A second Create or an Open on an open channel is refused and must leave the first region in
// place.
TEST_F(SharedMemTest, CreateFailsWhenAlreadyOpenOrWhenTheSystemRefuses) {
  ASSERT_TRUE(mem.Create());
  EXPECT_FALSE(mem.Create());
  EXPECT_FALSE(mem.Open(ownName));
  EXPECT_TRUE(mem.IsOpen());

  // A separate channel is needed here: mem is already open and would refuse for that reason alone,
  // whatever the GUID source does.
  SharedMem noGuid(port);
  port.guidWorks = false;
  EXPECT_FALSE(noGuid.Create());
  EXPECT_FALSE(noGuid.IsOpen());
}

TEST_F(SharedMemTest, CreateNeverReusesAnExistingName) {
  AddSdkRegion(ownName, SdkRegionLayout{});
  // A copy, so the comparison at the end would notice a failed Create that had written its header
  // over the existing region.
  const std::vector<std::byte> before = port.regions[ownName];
  EXPECT_FALSE(mem.Create());
  EXPECT_FALSE(mem.IsOpen());
  EXPECT_EQ(port.regions[ownName], before);
}

TEST_F(SharedMemTest, OpensAnSdkRegionAndLeavesItWhenClosed) {
  AddSdkRegion(u"sdk", SdkRegionLayout{});
  ASSERT_TRUE(mem.Open(u"sdk"));
  EXPECT_EQ(mem.Record(), port.regions[u"sdk"].data() + 32);
  ASSERT_TRUE(mem.RunLocked([] { return true; }));
  mem.Close();
  EXPECT_TRUE(port.regions.contains(u"sdk"));
  // The lock's name comes from the GUID in the region's header. The name the region was opened by,
  // "sdk", plays no part in it.
  const std::u16string sdkLock = u"atMemMapMutex_" + GuidText(SdkRegionLayout{}.guid);
  // Closing a region we only opened must not take the lock away from its owner, so the lock is
  // never marked to go with our handle.
  EXPECT_FALSE(port.locks[sdkLock].removeWithHandle);
  EXPECT_FALSE(port.locks[sdkLock].removed);
}

struct OpenFailureCase {
  const char* what;
  bool zeroGuid;
  std::size_t regionBytes;  // 0: no region at all
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one SharedMemTest already has.
class OpenFailureTest : public SharedMemTest,
                        public testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, FailsAndStaysClosed) {
  const OpenFailureCase& c = GetParam();
  // For size 0 nothing is added, so Open meets a name that does not exist.
  if (c.regionBytes != 0) {
    SdkRegionLayout layout;
    if (c.zeroGuid)
      layout.guid = {};
    AddSdkRegion(u"sdk", layout, c.regionBytes);
  }
  EXPECT_FALSE(mem.Open(u"sdk"));
  EXPECT_FALSE(mem.IsOpen());
  EXPECT_EQ(mem.Record(), nullptr);
  EXPECT_FALSE(mem.RunLocked([] { return true; }));
  // A refused region must not leave a lock behind, not even one named after a zero GUID.
  EXPECT_TRUE(port.locks.empty());
  // A failed open leaves the channel free for another attempt.
  AddSdkRegion(u"good", SdkRegionLayout{});
  EXPECT_TRUE(mem.Open(u"good"));
}

// The header takes 32 bytes: 16 bytes hold just the GUID and 31 miss the end by one. The zero GUID
// case has the full 2696 bytes, so the GUID is the sole reason for its failure.
INSTANTIATE_TEST_SUITE_P(Cases, OpenFailureTest,
                         testing::Values(OpenFailureCase{"missing", false, 0},
                                         OpenFailureCase{"zero_guid", true, 2696},
                                         OpenFailureCase{"smaller_than_header", false, 16},
                                         OpenFailureCase{"one_byte_short_of_header", false, 31}),
                         [](const auto& info) { return std::string(info.param.what); });

// Open asks only for a complete header. Whether a record fits is decided when Record is called, so
// callers must expect null from an open channel.
TEST_F(SharedMemTest, AHeaderOnlyRegionOpensButHasNoRecord) {
  AddSdkRegion(u"sdk", SdkRegionLayout{}, 32);
  ASSERT_TRUE(mem.Open(u"sdk"));
  EXPECT_EQ(mem.Record(), nullptr);
}

// The offset and size are what the header claims, regionBytes is what the region really holds. A
// record is found only if the claimed size is exactly 2664, the offset is at least 32 and offset +
// 2664 does not pass the end.
struct RecordCase {
  const char* what;
  std::uint32_t settingsOffset;
  std::uint32_t settingsSize;
  std::size_t regionBytes;
  bool found;
};

class RecordBoundsTest : public SharedMemTest, public testing::WithParamInterface<RecordCase> {};

TEST_P(RecordBoundsTest, FindsTheRecordOnlyWhenItLiesWhollyInside) {
  const RecordCase& c = GetParam();
  SdkRegionLayout layout;
  layout.settingsOffset = c.settingsOffset;
  layout.settingsSize = c.settingsSize;
  AddSdkRegion(u"sdk", layout, c.regionBytes);
  // The open succeeds in every case, even for the 1000 byte region, so a null further down comes
  // from the record check.
  ASSERT_TRUE(mem.Open(u"sdk"));
  std::byte* record = mem.Record();
  if (c.found) {
    EXPECT_EQ(record, port.regions[u"sdk"].data() + c.settingsOffset);
  } else {
    EXPECT_EQ(record, nullptr);
  }
}

// The far offset guards against overflow: 0xFFFFFFF0 + 2664 wraps to 2648 in 32 bits, which would
// seem to fit into 2696. In size_one_over the region has room for the claimed 2665 bytes, so only
// the exact size check refuses it. In overlaps_header the record would end at 2680 of 4096 and is
// refused only because it starts inside the header.
INSTANTIATE_TEST_SUITE_P(Cases, RecordBoundsTest,
                         testing::Values(RecordCase{"standard", 32, 2664, 2696, true},
                                         RecordCase{"unaligned_offset", 33, 2664, 2697, true},
                                         RecordCase{"larger_region", 100, 2664, 4096, true},
                                         RecordCase{"size_one_short", 32, 2663, 2696, false},
                                         RecordCase{"size_one_over", 32, 2665, 2697, false},
                                         RecordCase{"size_zero", 32, 0, 2696, false},
                                         RecordCase{"one_byte_beyond", 33, 2664, 2696, false},
                                         RecordCase{"offset_at_end", 2696, 2664, 2696, false},
                                         RecordCase{"offset_far_beyond", 0xFFFFFFF0u, 2664, 2696,
                                                    false},
                                         RecordCase{"overlaps_header", 16, 2664, 4096, false},
                                         RecordCase{"offset_zero", 0, 2664, 4096, false},
                                         RecordCase{"short_region", 32, 2664, 1000, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The header is read anew at each call. Byte 24 holds the offset, and 1000 + 2664 = 3664 lies
// beyond the 2696 bytes, so a pointer that was valid before must now be refused.
TEST_F(SharedMemTest, RecordFollowsAHeaderChangedAfterTheOpen) {
  AddSdkRegion(u"sdk", SdkRegionLayout{});
  ASSERT_TRUE(mem.Open(u"sdk"));
  ASSERT_NE(mem.Record(), nullptr);
  const std::uint32_t beyond = 1000;
  std::memcpy(port.regions[u"sdk"].data() + 24, &beyond, 4);
  EXPECT_EQ(mem.Record(), nullptr);
}

// The SDK may shrink its object after the open; only what the object still holds is read.
TEST_F(SharedMemTest, ARegionShrunkSinceTheOpenShowsOnlyWhatItStillHolds) {
  SdkRegionLayout layout;
  layout.settingsOffset = 4200;
  AddSdkRegion(u"sdk", layout, 8192);
  ASSERT_TRUE(mem.Open(u"sdk"));
  ASSERT_NE(mem.Record(), nullptr);
  // The record ends at 4200 + 2664 = 6864, so that size still shows it and 6863 does not. At 4096
  // and 32 the header can still be read but the record is gone, and at 31 the header itself is
  // cut.
  const struct {
    std::size_t size;
    bool recordLeft;
  } cases[] = {{8192, true}, {4200 + 2664, true}, {4200 + 2663, false}, {4096, false}, {32, false},
               {31, false},  {0, false}};
  for (const auto& c : cases) {
    port.shrunkTo[u"sdk"] = c.size;
    EXPECT_EQ(mem.Record() != nullptr, c.recordLeft) << c.size;
  }
  // Too small even for the GUID: the lock opened with the region still serves, and the
  // operation finds no record.
  port.shrunkTo[u"sdk"] = 8;
  EXPECT_FALSE(mem.RunLocked([&] { return mem.Record() != nullptr; }));
}

// A region shrunk before its lock could be opened cannot name the lock: nothing runs.
TEST_F(SharedMemTest, ARegionTooShortForItsGuidRunsNothing) {
  AddSdkRegion(u"sdk", SdkRegionLayout{});
  // The lock has to fail during Open, or RunLocked would reuse it and never need the GUID again.
  // It works again before RunLocked, so the short region is all that stands in the way.
  port.lockWorks = false;
  ASSERT_TRUE(mem.Open(u"sdk"));
  port.lockWorks = true;
  port.shrunkTo[u"sdk"] = 8;
  bool ran = false;
  // The assignment yields true, so an operation that did run would show both in the flag and in
  // the result.
  EXPECT_FALSE(mem.RunLocked([&] { return ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(port.locks.empty());
}

TEST_F(SharedMemTest, RunLockedHoldsTheLockNamedAfterTheHeaderGuidForTheOperation) {
  SdkRegionLayout layout;
  // With kGuid in the header the lock is ownLock, although the region is called something else.
  layout.guid = kGuid;
  AddSdkRegion(u"any-name", layout);
  ASSERT_TRUE(mem.Open(u"any-name"));

  // Noted from inside the operation, since the lock is free again once RunLocked returns.
  bool heldInside = false;
  EXPECT_TRUE(mem.RunLocked([&] {
    heldInside = port.locks[ownLock].held;
    return true;
  }));
  EXPECT_TRUE(heldInside);
  EXPECT_FALSE(port.locks[ownLock].held);
  EXPECT_FALSE(mem.RunLocked([] { return false; }));  // the operation's own result
  EXPECT_FALSE(port.locks[ownLock].held);

  // The lock is opened once and then reused.
  EXPECT_EQ(port.locks[ownLock].opens, 1);
  // Two RunLocked calls, one of them with a failing operation, give two acquisitions and two
  // releases on a single open. A false result must not skip the release.
  EXPECT_EQ(port.locks[ownLock].acquisitions, 2);
  EXPECT_EQ(port.locks[ownLock].releases, 2);
  EXPECT_EQ(port.locks.size(), 1u);
}

// The lock is opened with the region: once the SDK sees both open it may remove their names,
// and a lock opened by name after that would not be the SDK's. Neither name is touched here.
TEST_F(SharedMemTest, TheLockIsOpenedWithTheSdkRegionAndBothNamesStay) {
  AddSdkRegion(u"sdk", SdkRegionLayout{});
  ASSERT_TRUE(mem.Open(u"sdk"));
  const std::u16string sdkLock = u"atMemMapMutex_" + GuidText(SdkRegionLayout{}.guid);
  // Tested with contains first, because indexing a map creates a missing entry and would hide that
  // the lock was never opened.
  ASSERT_TRUE(port.locks.contains(sdkLock));
  EXPECT_EQ(port.locks[sdkLock].opens, 1);
  // A GUID changed afterwards names no other lock.
  std::memcpy(port.regions[u"sdk"].data(), kGuid.data(), 16);
  ASSERT_TRUE(mem.RunLocked([] { return true; }));
  EXPECT_FALSE(port.locks.contains(ownLock));
  EXPECT_EQ(port.locks[sdkLock].opens, 1);
  EXPECT_TRUE(port.regionNamesRemoved.empty());
  EXPECT_FALSE(port.locks[sdkLock].nameRemoved);
}

// A lock that could not be opened with the region is opened at its first use.
TEST_F(SharedMemTest, ALockThatFailedAtTheOpenIsTriedAgainAtFirstUse) {
  AddSdkRegion(u"sdk", SdkRegionLayout{});
  port.lockWorks = false;
  ASSERT_TRUE(mem.Open(u"sdk"));
  // The failed attempt must not be remembered as final: the next call tries to open the lock
  // again.
  EXPECT_FALSE(mem.RunLocked([] { return true; }));
  port.lockWorks = true;
  EXPECT_TRUE(mem.RunLocked([] { return true; }));
}

// Our own region's and lock's names leave the system right after they were made; the objects
// stay usable through their handles.
TEST_F(SharedMemTest, OurOwnObjectsLoseTheirNamesAtOnce) {
  ASSERT_TRUE(mem.Create());
  EXPECT_TRUE(port.regionNamesRemoved.contains(ownName));
  ASSERT_TRUE(port.locks.contains(ownLock));
  EXPECT_TRUE(port.locks[ownLock].nameRemoved);
  EXPECT_EQ(port.locks[ownLock].opens, 1);
  EXPECT_TRUE(mem.RunLocked([&] { return mem.Record() != nullptr; }));
  // Still one open after RunLocked. With the name gone, opening by name again could not reach the
  // same lock, so the first handle has to be kept.
  EXPECT_EQ(port.locks[ownLock].opens, 1);
}

struct LockFailureCase {
  const char* what;
  bool lockOpens;
  bool lockAcquires;
};

class LockFailureTest : public SharedMemTest,
                        public testing::WithParamInterface<LockFailureCase> {};

TEST_P(LockFailureTest, ReturnsFalseWithoutRunningTheOperation) {
  port.lockWorks = GetParam().lockOpens;
  port.acquireWorks = GetParam().lockAcquires;
  // Create succeeds in both cases. A lock that cannot be opened or acquired shows only when
  // RunLocked needs it.
  ASSERT_TRUE(mem.Create());
  bool ran = false;
  EXPECT_FALSE(mem.RunLocked([&] { return ran = true; }));
  EXPECT_FALSE(ran);
  // A lock that was never acquired must not be released.
  EXPECT_EQ(port.locks[ownLock].releases, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockFailureTest,
                         testing::Values(LockFailureCase{"lock_cannot_open", false, true},
                                         LockFailureCase{"lock_cannot_be_had", true, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The closed channel is refused before a lock is looked for, so the double sees no lock at all.
TEST_F(SharedMemTest, RunLockedWithoutARegionDoesNothing) {
  bool ran = false;
  EXPECT_FALSE(mem.RunLocked([&] { return ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(port.locks.empty());
}

TEST_F(SharedMemTest, OurOwnRegionAndItsLockGoAwayOnClose) {
  ASSERT_TRUE(mem.Create());
  ASSERT_TRUE(mem.RunLocked([] { return true; }));
  // Checked before Close: the removal is tied to the handle while the lock is in use, unlike the
  // lock of an SDK region.
  EXPECT_TRUE(port.locks[ownLock].removeWithHandle);
  mem.Close();
  EXPECT_FALSE(mem.IsOpen());
  EXPECT_FALSE(port.regions.contains(ownName));
  EXPECT_TRUE(port.locks[ownLock].removed);
}

TEST_F(SharedMemTest, CloseTwiceDoesNothingTheSecondTime) {
  ASSERT_TRUE(mem.Create());
  ASSERT_TRUE(mem.RunLocked([] { return true; }));
  mem.Close();
  // A region of the same name made by someone else afterwards must survive a second Close.
  AddSdkRegion(ownName, SdkRegionLayout{});
  // The first Close set this flag. Clearing it lets the check below show whether the second Close
  // removes the lock again.
  port.locks[ownLock].removed = false;
  mem.Close();
  EXPECT_TRUE(port.regions.contains(ownName));
  EXPECT_FALSE(port.locks[ownLock].removed);
  EXPECT_EQ(mem.Record(), nullptr);
}

TEST_F(SharedMemTest, DestructionClosesOurObjects) {
  {
    // A channel of its own in an inner scope, so its destructor runs before the checks without a
    // call to Close.
    SharedMem scoped(port);
    ASSERT_TRUE(scoped.Create());
    ASSERT_TRUE(scoped.RunLocked([] { return true; }));
  }
  EXPECT_FALSE(port.regions.contains(ownName));
  EXPECT_TRUE(port.locks[ownLock].removed);
}

TEST_F(SharedMemTest, AfterCloseTheChannelCanOpenAnSdkRegionWhoseLockStays) {
  ASSERT_TRUE(mem.Create());
  mem.Close();
  SdkRegionLayout layout;
  layout.guid = kGuid;
  AddSdkRegion(u"sdk", layout);
  ASSERT_TRUE(mem.Open(u"sdk"));
  ASSERT_TRUE(mem.RunLocked([] { return true; }));
  // The SDK region carries the same GUID as our earlier one, so both locks share one name. The
  // removal mark from Create must not carry over to the lock opened now.
  EXPECT_FALSE(port.locks[ownLock].removeWithHandle);
}

}  // namespace
}  // namespace quillet_test
