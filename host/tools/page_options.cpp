#include "page_options.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "pwg_media.h"

namespace quillet_host::convert {

namespace {

// The driver takes paper sizes as 32-bit and margins, rows and columns as 16-bit values; the
// limits keep every value what it says instead of wrapping.
constexpr std::int32_t kMaxPaperTenths = 100000;  // 10 m
constexpr std::int32_t kMaxMarginTenths = 32767;
constexpr std::int32_t kMaxGridCells = 32767;

struct NamedPaper {
  const char* name;
  std::int32_t widthMmBy10;
  std::int32_t heightMmBy10;
};

// Portrait sizes in tenths of a millimetre; the inch sizes rounded from their exact values.
// B sizes are ISO's here; the print system's "B0" to "B10" (PPD names) are the JIS ones.
constexpr std::array<NamedPaper, 23> kPapers = {{
    {"A0", 8410, 11890},       {"A1", 5940, 8410},        {"A2", 4200, 5940},
    {"A3", 2970, 4200},        {"A4", 2100, 2970},        {"A5", 1480, 2100},
    {"A6", 1050, 1480},        {"B0", 10000, 14140},      {"B1", 7070, 10000},
    {"B2", 5000, 7070},        {"B3", 3530, 5000},        {"B4", 2500, 3530},
    {"B5", 1760, 2500},        {"JIS-B4", 2570, 3640},    {"JIS-B5", 1820, 2570},
    {"C5", 1620, 2290},        {"DL", 1100, 2200},        {"Letter", 2159, 2794},
    {"Legal", 2159, 3556},     {"Tabloid", 2794, 4318},   {"Ledger", 4318, 2794},
    {"Executive", 1842, 2667}, {"Statement", 1397, 2159},
}};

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

bool EndsWithWord(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && SameWord(text.substr(text.size() - suffix.size()), suffix);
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

// Tenths of a millimetre per unit.
struct Unit {
  const char* suffix;
  double tenths;
};
constexpr std::array<Unit, 4> kUnits = {
    {{"mm", 10.0}, {"cm", 100.0}, {"in", 254.0}, {"pt", 254.0 / 72.0}}};

// The unit `text` ends with (taken off it), or none.
std::optional<double> TakeUnit(std::string_view& text) {
  for (const Unit& unit : kUnits) {
    if (EndsWithWord(text, unit.suffix)) {
      text.remove_suffix(2);
      return unit.tenths;
    }
  }
  return std::nullopt;
}

// A plain decimal number, digits with at most one '.', no sign and no exponent.
std::optional<double> ParseDecimal(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 20)
    return std::nullopt;
  int dots = 0, digits = 0;
  for (char c : text) {
    if (c == '.')
      ++dots;
    else if (std::isdigit(static_cast<unsigned char>(c)))
      ++digits;
    else
      return std::nullopt;
  }
  if (dots > 1 || digits == 0)
    return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// A number in `tenthsPerUnit`, as whole tenths of a millimetre up to `maxTenths`.
std::optional<std::int32_t> ToTenths(std::string_view number, double tenthsPerUnit,
                                     std::int32_t maxTenths) {
  const auto value = ParseDecimal(number);
  if (!value)
    return std::nullopt;
  const double tenths = std::round(*value * tenthsPerUnit);
  if (tenths > maxTenths)
    return std::nullopt;
  return static_cast<std::int32_t>(tenths);
}

// "WxH" with one unit at the end for both, or one unit after each value. A size without any
// unit is refused: "8.5x11" taken as millimetres is a postage stamp.
std::optional<PaperSize> ParseSize(std::string_view text) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos)
    return std::nullopt;
  std::string_view width = Trim(text.substr(0, x));
  std::string_view height = Trim(text.substr(x + 1));
  const auto heightUnit = TakeUnit(height);
  const auto widthUnit = TakeUnit(width);
  if (!heightUnit)
    return std::nullopt;
  const double unit = *heightUnit;
  const auto w = ToTenths(width, widthUnit.value_or(unit), kMaxPaperTenths);
  const auto h = ToTenths(height, unit, kMaxPaperTenths);
  if (!w || !h || *w <= 0 || *h <= 0)
    return std::nullopt;
  return PaperSize{*w, *h};
}

}  // namespace

std::optional<std::int32_t> ParseLength(std::string_view text, std::int32_t maxTenths) {
  text = Trim(text);
  const auto unit = TakeUnit(text);
  return ToTenths(text, unit.value_or(10.0), maxTenths);
}

std::optional<PaperSize> ParsePaper(std::string_view text) {
  text = Trim(text);
  for (const NamedPaper& paper : kPapers) {
    if (SameWord(text, paper.name))
      return PaperSize{paper.widthMmBy10, paper.heightMmBy10};
  }
  // Self-describing names ("iso_a4_210x297mm", "na_letter_8.5x11in") carry their size last.
  const std::size_t last = text.rfind('_');
  if (auto size = ParseSize(last == std::string_view::npos ? text : text.substr(last + 1)))
    return size;
  if (auto media = PrintSystemMedia(text);
      media && media->widthMmBy10 <= kMaxPaperTenths && media->heightMmBy10 <= kMaxPaperTenths) {
    return media;
  }
  return std::nullopt;
}

std::optional<NamedSize> NamedPaperNear(PaperSize size, std::int32_t toleranceMmBy10) {
  for (const NamedPaper& paper : kPapers) {
    if (std::abs(paper.widthMmBy10 - size.widthMmBy10) <= toleranceMmBy10 &&
        std::abs(paper.heightMmBy10 - size.heightMmBy10) <= toleranceMmBy10) {
      return NamedSize{paper.name, {paper.widthMmBy10, paper.heightMmBy10}};
    }
  }
  return std::nullopt;
}

bool IsSizeWithoutUnit(std::string_view text) {
  text = Trim(text);
  const std::size_t x = text.find_first_of("xX");
  return x != std::string_view::npos && ParseDecimal(text.substr(0, x)) &&
         ParseDecimal(text.substr(x + 1));
}

std::string PaperNames() {
  std::string names = "A0-A6, B0-B5";
  for (const NamedPaper& paper : kPapers) {
    if ((paper.name[0] == 'A' || paper.name[0] == 'B') && paper.name[1] != '\0' &&
        std::isdigit(paper.name[1]) && paper.name[2] == '\0') {
      continue;
    }
    names += ", ";
    names += paper.name;
  }
  return names + " or any media name of the print system (lpoptions -o media=)";
}

std::optional<Margins> ParseMargins(std::string_view text) {
  const std::size_t comma = text.find(',');
  const auto horizontal = ParseLength(text.substr(0, comma), kMaxMarginTenths);
  if (!horizontal)
    return std::nullopt;
  if (comma == std::string_view::npos)
    return Margins{*horizontal, *horizontal};
  const auto vertical = ParseLength(text.substr(comma + 1), kMaxMarginTenths);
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

}  // namespace quillet_host::convert
