// UTF-8 <-> UTF-16 conversions used wherever text crosses the machine boundary.
#pragma once

#include <string>
#include <string_view>

namespace quillet_common {

// UTF-8 (up to its first 0 byte) to UTF-16. Invalid sequences become U+FFFD, one per maximal
// invalid subpart, rather than being reported.
std::u16string Utf8ToWide(std::string_view utf8);

// UTF-16 (up to its first 0 code unit) to UTF-8. Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view wide);

// Bytes that the system takes as they are (POSIX file names, arguments) to UTF-16 and back,
// without loss: UTF-8 is decoded as by Utf8ToWide, and each byte of an invalid sequence becomes
// the unpaired surrogate U+DC00 + the byte (U+DC80 to U+DCFF), which BytesFromWide turns back
// into that byte. Other unpaired surrogates become U+FFFD there.
std::u16string WideFromBytes(std::string_view bytes);
std::string BytesFromWide(std::u16string_view wide);

}  // namespace quillet_common
