// GUIDs and the shared region's names and header, as the module and the host both build them.
#include "protocol/guid.h"

#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include <cstring>
#include <string>

#include "common/text_conversion.h"
#include "protocol/shared_region.h"

namespace quillet_test {
namespace {

using quillet_protocol::GuidBytes;
using quillet_protocol::GuidFromRfcBytes;
using quillet_protocol::GuidText;

// The first three groups are stored little-endian and the last eight bytes in print order: 78 56
// 34 12 prints as 12345678, bc 9a as 9abc, f0 de as def0, and then 0123-456789abcdef.
const GuidBytes kGuid{0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                      0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::u16string kGuidText = u"12345678-9abc-def0-0123-456789abcdef";

TEST(GuidTextTest, PrintsTheStandardLayoutInLowerCaseGroups) {
  EXPECT_EQ(GuidText(kGuid), kGuidText);
  EXPECT_EQ(GuidText(GuidBytes{}), u"00000000-0000-0000-0000-000000000000");
  GuidBytes ones;
  ones.fill(0xFF);
  EXPECT_EQ(GuidText(ones), u"ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(GuidFromRfcBytesTest, GivesTheTextThatLibuuidPrints) {
  for (const char* text :
       {"01234567-89ab-cdef-0123-456789abcdef", "ffeeddcc-bbaa-9988-7766-554433221100"}) {
    uuid_t rfc;
    ASSERT_EQ(uuid_parse(text, rfc), 0);
    EXPECT_EQ(quillet_common::WideToUtf8(GuidText(GuidFromRfcBytes(rfc))), text);
  }
  uuid_t generated;
  uuid_generate_random(generated);
  char expected[37];
  uuid_unparse_lower(generated, expected);
  EXPECT_EQ(quillet_common::WideToUtf8(GuidText(GuidFromRfcBytes(generated))), expected);
}

TEST(SharedRegionTest, NamesTheObjectsAfterTheGuid) {
  EXPECT_EQ(quillet_protocol::RegionObjectName(kGuid), u"atMemMap_" + kGuidText);
  EXPECT_EQ(quillet_protocol::LockObjectName(kGuid), u"atMemMapMutex_" + kGuidText);
}

TEST(SharedRegionTest, ANewHeaderPointsAtTheRecordRightAfterIt) {
  const quillet_protocol::SharedMemHeader header = quillet_protocol::NewRegionHeader(kGuid);
  EXPECT_EQ(std::memcmp(header.guid, kGuid.data(), kGuid.size()), 0);
  EXPECT_EQ(header.regionSize, 2696u);
  EXPECT_EQ(header.reserved, 0u);
  EXPECT_EQ(header.settingsOffset, 32u);
  EXPECT_EQ(header.settingsSize, 2664u);
}

}  // namespace
}  // namespace quillet_test
