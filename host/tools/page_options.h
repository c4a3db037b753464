// The page options of quillet-convert: paper sizes, margins, scale and grid, read from text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet_host::convert {

struct PaperSize {
  std::int32_t widthMmBy10 = 0;
  std::int32_t heightMmBy10 = 0;
};

struct Margins {
  std::int32_t horizontalMmBy10 = 0;
  std::int32_t verticalMmBy10 = 0;
};

struct Grid {
  std::int32_t rows = 0;
  std::int32_t columns = 0;
};

// A paper name ("A4", "letter", "iso_a3_297x420mm", "na_legal_8.5x14in"; any case) or
// "WxH[UNIT]" with UNIT mm (the default), cm, in or pt and decimals ("8.5x11in",
// "210.25x297mm"), rounded to tenths of a millimetre; nothing when the text is none of these.
std::optional<PaperSize> ParsePaper(std::string_view text);

// The paper names ParsePaper knows, for help and error texts: "A0-A6, B4, B5, ...".
std::string PaperNames();

// "H,V" or one value for both, each a length as in ParsePaper (millimetres by default), 0 or
// more; nothing otherwise.
std::optional<Margins> ParseMargins(std::string_view text);

// "ROWSxCOLS", each 1 or more; nothing otherwise.
std::optional<Grid> ParseGrid(std::string_view text);

// A length with an optional unit (mm, cm, in, pt; mm when none), as tenths of a millimetre
// rounded to the nearest, from 0 up to `maxTenths`.
std::optional<std::int32_t> ParseLength(std::string_view text, std::int32_t maxTenths);

}  // namespace quillet_host::convert
