// Where a picture goes on its sheet: at its own size when that fits inside the margins, else
// scaled down to fit them, centred between them either way, and turned or mirrored as the
// orientation its file records asks.
#pragma once

#include <cairo.h>

#include "page_geometry.h"

namespace quillet_printer {

// The resolution assumed when a file records none.
inline constexpr double DEFAULT_PICTURE_DPI = 96.0;

struct PictureGeometry {
  double width = 0, height = 0;  // as stored, in pixels
  double xDpi = 0, yDpi = 0;     // 0 (or anything unusable) for DEFAULT_PICTURE_DPI
  int orientation = 1;           // EXIF's 1 to 8
};

// The matrix from the stored picture's pixel space (x to the right, y down, from its top-left
// corner) to the sheet's space in points (y down, from the sheet's top-left corner).
cairo_matrix_t PlacePicture(const PictureGeometry& picture, const PageGeometry& sheet);

}  // namespace quillet_printer
