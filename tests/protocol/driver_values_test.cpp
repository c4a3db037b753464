// The driver ABI's value marshalling: what each side accepts from the other, and what it
// refuses before using it.
#include "protocol/driver_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillet_test {
namespace {

using quillet_protocol::ByteBufferRef;
using quillet_protocol::DispatchValue;
using quillet_protocol::VariantBool;

// The value only points at the caller's units, which must outlive it. The length is passed
// separately so that a test can include a zero unit or claim a length that does not fit the
// pointer.
qdrv_value Text(const char16_t* units, std::int32_t length) {
  qdrv_value value{};
  value.type = QDRV_VT_BSTR;
  value.u.str.units = reinterpret_cast<const std::uint16_t*>(units);
  value.u.str.length = length;
  return value;
}

// BOOL shares the 16-bit member with I2. Any other type, including ones that do not exist, goes
// through the 32-bit member, which lets the tables build values with an unknown type.
qdrv_value Integer(std::uint16_t type, std::int32_t number) {
  qdrv_value value{};
  value.type = type;
  if (type == QDRV_VT_I2 || type == QDRV_VT_BOOL)
    value.u.i2 = static_cast<std::int16_t>(number);
  else
    value.u.i4 = number;
  return value;
}

// As with Text, nothing is copied or checked, so negative sizes and null data can be passed on
// purpose.
qdrv_value Bytes(std::uint8_t* data, std::int32_t size) {
  qdrv_value value{};
  value.type = QDRV_VT_BYREF_UI1;
  value.u.bytes.data = data;
  value.u.bytes.size = size;
  return value;
}

TEST(FromAbiValueTest, TakesWellFormedValuesAndRefusesTheRest) {
  std::uint8_t buffer[4] = {};
  struct Case {
    const char* what;
    qdrv_value value;
    bool accepted;
    DispatchValue expected;
  };
  const std::vector<Case> cases = {
      {"empty", qdrv_value{}, true, std::monostate{}},
      {"I2", Integer(QDRV_VT_I2, -7), true, std::int16_t{-7}},
      {"I4", Integer(QDRV_VT_I4, 70000), true, std::int32_t{70000}},
      {"true", Integer(QDRV_VT_BOOL, -1), true, VariantBool{true}},
      {"false", Integer(QDRV_VT_BOOL, 0), true, VariantBool{false}},
      {"string", Text(u"ab\0c", 4), true, std::u16string(u"ab\0c", 4)},
      {"empty string without units", Text(nullptr, 0), true, std::u16string()},
      {"string of negative length", Text(u"ab", -1), false, {}},
      {"string without units", Text(nullptr, 3), false, {}},
      {"buffer", Bytes(buffer, 4), true, ByteBufferRef{buffer, 4}},
      {"buffer of negative size", Bytes(buffer, -4), false, {}},
      {"buffer without data", Bytes(nullptr, 4), false, {}},
      {"unknown type", Integer(0x7777, 1), false, {}},
      {"variant is no value type", Integer(QDRV_VT_VARIANT, 1), false, {}},
  };
  for (const Case& c : cases) {
    DispatchValue out;
    EXPECT_EQ(quillet_protocol::FromAbiValue(c.value, out), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(out, c.expected) << c.what;
    }
  }
}

TEST(ConvertEventArgumentTest, ConvertsToTheDeclaredTypeOrRefuses) {
  struct Case {
    const char* what;
    qdrv_value value;
    std::uint16_t declared;
    bool accepted;
    DispatchValue expected;
  };
  const std::vector<Case> cases = {
      {"I2 as I4", Integer(QDRV_VT_I2, -3), QDRV_VT_I4, true, std::int32_t{-3}},
      {"I4 in range as I2", Integer(QDRV_VT_I4, 32767), QDRV_VT_I2, true, std::int16_t{32767}},
      {"I4 too large for I2", Integer(QDRV_VT_I4, 32768), QDRV_VT_I2, false, {}},
      {"I4 too small for I2", Integer(QDRV_VT_I4, -32769), QDRV_VT_I2, false, {}},
      {"I4 as BOOL", Integer(QDRV_VT_I4, 5), QDRV_VT_BOOL, true, VariantBool{true}},
      {"I4 as text", Integer(QDRV_VT_I4, -12), QDRV_VT_BSTR, true, std::u16string(u"-12")},
      {"BOOL is no text", Integer(QDRV_VT_BOOL, -1), QDRV_VT_BSTR, false, {}},
      {"text is no number", Text(u"1", 1), QDRV_VT_I4, false, {}},
      {"variant takes it as it comes", Integer(QDRV_VT_I2, 9), QDRV_VT_VARIANT, true,
       std::int16_t{9}},
      {"a buffer only from a buffer", Integer(QDRV_VT_I4, 1), QDRV_VT_BYREF_UI1, false, {}},
      {"unknown declared type", Integer(QDRV_VT_I4, 1), 0x7777, false, {}},
  };
  for (const Case& c : cases) {
    DispatchValue out;
    EXPECT_EQ(quillet_protocol::ConvertEventArgument(c.value, c.declared, out), c.accepted)
        << c.what;
    if (c.accepted) {
      EXPECT_EQ(out, c.expected) << c.what;
    }
  }
}

TEST(ToAbiValueTest, BorrowsTheStringAndTheBuffer) {
  const DispatchValue text = std::u16string(u"out.pdf");
  qdrv_value abi{};
  ASSERT_TRUE(quillet_protocol::ToAbiValue(text, abi));
  EXPECT_EQ(abi.type, QDRV_VT_BSTR);
  EXPECT_EQ(static_cast<const void*>(abi.u.str.units),
            static_cast<const void*>(std::get<std::u16string>(text).data()));
  EXPECT_EQ(abi.u.str.length, 7);

  std::uint8_t buffer[8] = {};
  ASSERT_TRUE(quillet_protocol::ToAbiValue(ByteBufferRef{buffer, 8}, abi));
  EXPECT_EQ(abi.type, QDRV_VT_BYREF_UI1);
  EXPECT_EQ(abi.u.bytes.data, buffer);
  EXPECT_EQ(abi.u.bytes.size, 8);

  ASSERT_TRUE(quillet_protocol::ToAbiValue(VariantBool{true}, abi));
  EXPECT_EQ(abi.type, QDRV_VT_BOOL);
  EXPECT_EQ(abi.u.boolean, -1);
}

TEST(TextArgumentTest, TellsAStringThatHoldsAZeroUnit) {
  std::u16string out;
  bool hasZero = true;
  ASSERT_TRUE(quillet_protocol::TextArgument(Text(u"abc", 3), out, hasZero));
  EXPECT_EQ(out, u"abc");
  EXPECT_FALSE(hasZero);
  ASSERT_TRUE(quillet_protocol::TextArgument(Text(u"a\0c", 3), out, hasZero));
  EXPECT_TRUE(hasZero);
  EXPECT_FALSE(quillet_protocol::TextArgument(Integer(QDRV_VT_I4, 1), out, hasZero));
}

TEST(ResultTest, ATextResultIsACopyTheCallerFrees) {
  qdrv_value result{};
  ASSERT_TRUE(quillet_protocol::SetText(&result, u"r\u00e9sum\u00e9"));
  ASSERT_EQ(result.type, QDRV_VT_BSTR);
  ASSERT_EQ(result.u.str.length, 6);
  EXPECT_EQ(result.u.str.units[6], 0);  // terminated as well
  DispatchValue back;
  ASSERT_TRUE(quillet_protocol::FromAbiValue(result, back));
  EXPECT_EQ(back, DispatchValue(std::u16string(u"r\u00e9sum\u00e9")));
  quillet_protocol::FreeAbiValue(result);
  EXPECT_EQ(result.type, QDRV_VT_EMPTY);
}

TEST(ErrorDescriptionTest, IsCutToTheBufferAndReadBackWithoutATerminator) {
  // "a" then U+1F600 (a surrogate pair): a cut after the high half drops the pair.
  std::uint16_t error[3] = {0xFFFF, 0xFFFF, 0xFFFF};
  quillet_protocol::WriteErrorDescription("a\xF0\x9F\x98\x80", error, 3);
  EXPECT_EQ(quillet_protocol::ErrorDescriptionText(error, 3), u"a");

  std::uint16_t wide[8] = {};
  quillet_protocol::WriteErrorDescription("no printer", wide, 8);
  EXPECT_EQ(quillet_protocol::ErrorDescriptionText(wide, 8), u"no prin");

  // A driver that filled the whole buffer without a terminator.
  const std::uint16_t full[3] = {u'x', u'y', u'z'};
  EXPECT_EQ(quillet_protocol::ErrorDescriptionText(full, 3), u"xyz");

  quillet_protocol::WriteErrorDescription("ignored", nullptr, 8);  // no buffer: nothing happens
}

}  // namespace
}  // namespace quillet_test
