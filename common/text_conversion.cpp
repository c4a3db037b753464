/*
 * Converts text between UTF-8 and UTF-16 by way of single code points. Each direction first cuts
 * its input at the first zero, then loops: decode one code point, or substitute kReplacement, and
 * append it in the other encoding. The append helpers check nothing, so the decoding side must
 * hand them only surrogate-free values up to U+10FFFF.
 */
#include "common/text_conversion.h"

#include <cstdint>

namespace quillet_common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 leaves 0xF600 here, giving the units 0xD83D and 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one well-formed sequence at `in[i]` (Unicode table 3-7). Returns its length, or 0
// after storing in `invalid` how many bytes form the maximal invalid subpart to replace.
std::size_t DecodeOne(std::string_view in, std::size_t i, char32_t& c, std::size_t& invalid) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(in[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t need;
  // Bounds for the second byte only. E0 and F0 raise `lo` to refuse overlong forms, ED lowers `hi`
  // to refuse surrogates, and F4 lowers it to stay within U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    invalid = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= in.size() || byte(i + k) < lo || byte(i + k) > hi) {
      // The offending byte is not counted, so it is decoded afresh: E2 82 41 gives one U+FFFD,
      // then "A".
      invalid = k;
      return 0;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::u16string Utf8ToWide(std::string_view utf8) {
  // Without a zero, find returns npos and substr keeps the whole text.
  utf8 = utf8.substr(0, utf8.find('\0'));
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    std::size_t invalid = 0;
    if (const std::size_t n = DecodeOne(utf8, i, c, invalid)) {
      AppendUtf16(out, c);
      i += n;
    } else {
      AppendUtf16(out, kReplacement);
      // At least 1, so the loop always advances.
      i += invalid;
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  wide = wide.substr(0, wide.find(u'\0'));
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    // Pairs must be tested first; any surrogate reaching the next branch is unpaired.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace quillet_common
