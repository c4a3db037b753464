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

}  // namespace quillet_common
