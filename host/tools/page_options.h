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

// A paper name ("A4", "letter", "iso_a3_297x420mm", "na_legal_8.5x14in", any media name of
// the print system: "A10", "EnvDL", "iso-b3"; any case) or "WxHUNIT" with UNIT mm, cm, in or pt
// and decimals ("8.5x11in", "210.25x297mm"), rounded to tenths of a millimetre; nothing when the
// text is none of these (a size without a unit included).
std::optional<PaperSize> ParsePaper(std::string_view text);

struct NamedSize {
  std::string name;
  PaperSize size;
};

// The paper of the tool's own list within `toleranceMmBy10` of `size` on both sides, with its
// exact size: a locale gives Letter as 216 x 279 mm.
std::optional<NamedSize> NamedPaperNear(PaperSize size, std::int32_t toleranceMmBy10);

// Whether `text` is a size with no unit at all ("8.5x11"), which ParsePaper refuses.
bool IsSizeWithoutUnit(std::string_view text);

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
