// The dispatch values the core passes, as automation VARIANTs and back.
#include "platform/win32/variant_conversion.h"

#include <gtest/gtest.h>

namespace quillet_test::win32 {
namespace {

using quillet_core::platform::ByteBufferRef;
using quillet_core::platform::DispatchValue;
using quillet_core::platform::VariantBool;
using quillet_core::win32::FromVariant;
using quillet_core::win32::OwnedVariant;
using quillet_core::win32::ToVariant;

TEST(VariantConversionTest, EachValueBecomesItsAutomationTypeAndComesBackUnchanged) {
  // The numbers sit at the limits of their types, so a narrowing on the way would show. The string
  // u"a\0b" is built with its length of 3, as the constructor would otherwise stop at the null; a
  // BSTR stores its own length and can carry it. The empty string must stay a VT_BSTR, distinct
  // from the VT_EMPTY of no value.
  const std::vector<std::pair<DispatchValue, VARTYPE>> cases = {
      {std::int16_t{-32768}, VT_I2},
      {std::int32_t{2147483647}, VT_I4},
      {VariantBool{true}, VT_BOOL},
      {VariantBool{false}, VT_BOOL},
      {std::u16string(u"C:\\out\\r\u00e9sum\u00e9.pdf"), VT_BSTR},
      {std::u16string(u"a\0b", 3), VT_BSTR},
      {std::u16string(), VT_BSTR},
      {std::monostate{}, VT_EMPTY},
  };
  for (const auto& [value, type] : cases) {
    // A new variant for each case, so neither type nor data is left from the one before.
    OwnedVariant variant;
    ASSERT_TRUE(ToVariant(value, *variant.get()));
    EXPECT_EQ(variant.get()->vt, type);
    EXPECT_EQ(FromVariant(*variant.get()), value);
  }
}

TEST(VariantConversionTest, BooleansTravelAsVariantBool) {
  OwnedVariant yes;
  ASSERT_TRUE(ToVariant(VariantBool{true}, *yes.get()));
  EXPECT_EQ(yes.get()->boolVal, VARIANT_TRUE);
  // Automation's true has all 16 bits set; a plain C++ true stored as 1 would fail here.
  EXPECT_EQ(yes.get()->boolVal, -1);
}

TEST(VariantConversionTest, ABufferGoesByReferenceSoTheCalleeWritesIntoIt) {
  std::uint8_t buffer[4] = {};
  OwnedVariant variant;
  ASSERT_TRUE(ToVariant(ByteBufferRef{buffer, 4}, *variant.get()));
  EXPECT_EQ(variant.get()->vt, VT_BYREF | VT_UI1);
  // The same address, not equal bytes: a copy would take the callee's writes and the caller would
  // never see them.
  EXPECT_EQ(variant.get()->pbVal, buffer);
}

TEST(VariantConversionTest, OtherIntegerResultsReadAsI4AndTheRestAsNoValue) {
  VARIANT value;
  ::VariantInit(&value);
  value.vt = VT_UI1;
  // 200 is above 127, so reading the byte as signed would give -56 instead.
  value.bVal = 200;
  EXPECT_EQ(FromVariant(value), DispatchValue(std::int32_t{200}));
  value.vt = VT_R8;
  value.dblVal = 2.0;
  EXPECT_EQ(FromVariant(value), DispatchValue(std::int32_t{2}));
  value.vt = VT_UNKNOWN;
  // A null pointer holds no reference, so this hand-filled variant needs no clearing at the end.
  value.punkVal = nullptr;
  EXPECT_EQ(FromVariant(value), DispatchValue(std::monostate{}));
}

}  // namespace
}  // namespace quillet_test::win32
