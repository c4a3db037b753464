#include "page_options.h"

#include <cctype>
#include <charconv>

namespace quillet_convert {

namespace {

// The driver takes paper sizes as 32-bit and margins, rows and columns as 16-bit values; the
// limits keep every value what it says instead of wrapping.
constexpr std::int32_t kMaxPaperTenths = 100000;  // 10 m
constexpr std::int32_t kMaxMarginTenths = 32767;
constexpr std::int32_t kMaxGridCells = 32767;

// `text` without leading and trailing blanks.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Whether two texts are equal ignoring ASCII case.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A whole positive decimal number up to `max`.
std::optional<std::int32_t> ParseCount(std::string_view text, std::int32_t max) {
  text = Trim(text);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > max)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int32_t> ParseMillimetres(std::string_view text, std::int32_t maxTenths) {
  text = Trim(text);
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.size() != 1))
    return std::nullopt;
  for (char c : whole) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
  }
  if (!fraction.empty() && !std::isdigit(static_cast<unsigned char>(fraction[0])))
    return std::nullopt;
  if (whole.size() > 9)
    return std::nullopt;
  std::int64_t tenths = 0;
  for (char c : whole)
    tenths = tenths * 10 + (c - '0');
  tenths = tenths * 10 + (fraction.empty() ? 0 : fraction[0] - '0');
  if (tenths > maxTenths)
    return std::nullopt;
  return static_cast<std::int32_t>(tenths);
}

std::optional<PaperSize> ParsePaper(std::string_view text) {
  text = Trim(text);
  if (SameWord(text, "A4"))
    return PaperSize{2100, 2970};
  if (SameWord(text, "Letter"))
    return PaperSize{2159, 2794};
  if (text.size() > 2 && SameWord(text.substr(text.size() - 2), "mm"))
    text.remove_suffix(2);
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos)
    return std::nullopt;
  const auto width = ParseMillimetres(text.substr(0, x), kMaxPaperTenths);
  const auto height = ParseMillimetres(text.substr(x + 1), kMaxPaperTenths);
  if (!width || !height || *width <= 0 || *height <= 0)
    return std::nullopt;
  return PaperSize{*width, *height};
}

std::optional<Margins> ParseMargins(std::string_view text) {
  const std::size_t comma = text.find(',');
  const auto horizontal = ParseMillimetres(text.substr(0, comma), kMaxMarginTenths);
  if (!horizontal)
    return std::nullopt;
  if (comma == std::string_view::npos)
    return Margins{*horizontal, *horizontal};
  const auto vertical = ParseMillimetres(text.substr(comma + 1), kMaxMarginTenths);
  if (!vertical)
    return std::nullopt;
  return Margins{*horizontal, *vertical};
}

std::optional<Grid> ParseGrid(std::string_view text) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos)
    return std::nullopt;
  const auto rows = ParseCount(text.substr(0, x), kMaxGridCells);
  const auto columns = ParseCount(text.substr(x + 1), kMaxGridCells);
  if (!rows || !columns)
    return std::nullopt;
  return Grid{*rows, *columns};
}

}  // namespace quillet_convert
