// The sheet the driver's page settings describe, in points: what the page layout places pages
// on, and what the driver has CUPS typeset text and images for (see pdf_layout.h for the rules).
// Plain arithmetic, without libqpdf, for the driver plugin and the layout library alike.
#pragma once

#include <cstdint>

namespace quillet_printer {

inline constexpr double POINTS_PER_TENTH_MM = 72.0 / 254.0;

struct SheetSize {
  double width = 0;
  double height = 0;
};

// The sheet (or fit paper) of a paper code and size, turned to the orientation.
SheetSize PaperSize(std::int32_t code, std::int32_t width, std::int32_t height,
                    std::int32_t orientation);

// One margin of `tenths` of a millimetre on a side of `side` points, limited so that the side
// keeps at least 1 pt (or all of a smaller one).
double MarginPoints(std::int32_t tenths, double side);

}  // namespace quillet_printer
