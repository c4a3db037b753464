// The page options of quillet-convert: paper sizes, margins, scale and grid, read from text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet_convert {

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

// "A4", "Letter" (any case), or "WxH" in millimetres with an optional "mm" ("210x297mm",
// "215.9x279.4"); nothing when the text is none of these.
std::optional<PaperSize> ParsePaper(std::string_view text);

// "H,V" or "MM" in millimetres, 0 or more; nothing otherwise.
std::optional<Margins> ParseMargins(std::string_view text);

// "ROWSxCOLS", each 1 or more; nothing otherwise.
std::optional<Grid> ParseGrid(std::string_view text);

// A length in millimetres with at most one decimal, as tenths of a millimetre, up to `maxTenths`.
std::optional<std::int32_t> ParseMillimetres(std::string_view text, std::int32_t maxTenths);

}  // namespace quillet_convert
