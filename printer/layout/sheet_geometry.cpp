#include "layout/sheet_geometry.h"

#include <algorithm>
#include <utility>

#include "layout/pdf_layout.h"

namespace quillet_printer {
namespace {

constexpr std::int32_t kLetterWidthTenths = 2159;
constexpr std::int32_t kLetterHeightTenths = 2794;
constexpr std::int32_t kUserDefinedPaper = 256;
constexpr double kMinimumPrintable = 1.0;  // points

}  // namespace

// The sheet (or fit paper) in points: paper code and size, then the orientation.
SheetSize PaperSize(std::int32_t code, std::int32_t width, std::int32_t height,
                    std::int32_t orientation) {
  std::int32_t w = kLetterWidthTenths;
  std::int32_t h = kLetterHeightTenths;
  if (code == kUserDefinedPaper) {
    if (width > 0) {
      w = width;
    }
    if (height > 0) {
      h = height;
    }
  }
  SheetSize size{w * POINTS_PER_TENTH_MM, h * POINTS_PER_TENTH_MM};
  if ((orientation == 1 && size.width > size.height) ||
      (orientation == 2 && size.width < size.height)) {
    std::swap(size.width, size.height);
  }
  return size;
}

// One margin in points, limited so that the side keeps at least 1 pt (or all of a smaller one).
double MarginPoints(std::int32_t tenths, double side) {
  const double wanted = std::max<std::int32_t>(tenths, 0) * POINTS_PER_TENTH_MM;
  const double keep = std::min(kMinimumPrintable, side);
  return std::min(wanted, (side - keep) / 2);
}

void PrintableSize(const LayoutSettings& settings, double& width, double& height) {
  const SheetSize sheet = PaperSize(settings.paperCode, settings.paperWidth, settings.paperHeight,
                                    settings.orientation);
  width = sheet.width - 2 * MarginPoints(settings.marginHorizontal, sheet.width);
  height = sheet.height - 2 * MarginPoints(settings.marginVertical, sheet.height);
}

}  // namespace quillet_printer
