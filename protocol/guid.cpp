#include "protocol/guid.h"

namespace quillet_protocol {

namespace {

// Appends the two lower-case hex digits of `byte`.
void AppendHex(std::u16string& text, std::uint8_t byte) {
  constexpr char16_t digits[] = u"0123456789abcdef";
  text.push_back(digits[byte >> 4]);
  text.push_back(digits[byte & 0x0f]);
}

}  // namespace

std::u16string GuidText(const GuidBytes& guid) {
  // Data1, Data2 and Data3 are little-endian in the byte layout and printed most significant
  // first; the last 8 bytes are printed in order.
  static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::u16string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text.push_back(u'-');
    AppendHex(text, guid[static_cast<std::size_t>(order[i])]);
  }
  return text;
}

GuidBytes GuidFromRfcBytes(const unsigned char (&rfc)[16]) {
  // RFC order stores the first three groups big-endian; the GUID layout little-endian.
  return {rfc[3], rfc[2], rfc[1],  rfc[0],  rfc[5],  rfc[4],  rfc[7],  rfc[6],
          rfc[8], rfc[9], rfc[10], rfc[11], rfc[12], rfc[13], rfc[14], rfc[15]};
}

}  // namespace quillet_protocol
