#include "picture_placement.h"

#include <algorithm>
#include <cmath>

namespace quillet_printer {
namespace {

constexpr double POINTS_PER_INCH = 72.0;
// Resolutions outside this range are taken for a file's mistake.
constexpr double MIN_DPI = 10.0, MAX_DPI = 100000.0;

double UsableDpi(double dpi) {
  return std::isfinite(dpi) && dpi >= MIN_DPI && dpi <= MAX_DPI ? dpi : DEFAULT_PICTURE_DPI;
}

// The matrix that turns a picture of `width` x `height` as stored into the way it is shown,
// both with their top-left corner at the origin (EXIF's orientations 1 to 8).
cairo_matrix_t Orientation(int orientation, double width, double height) {
  cairo_matrix_t m;
  switch (orientation) {
    case 2:  // mirrored left to right
      cairo_matrix_init(&m, -1, 0, 0, 1, width, 0);
      break;
    case 3:  // turned half a turn
      cairo_matrix_init(&m, -1, 0, 0, -1, width, height);
      break;
    case 4:  // mirrored top to bottom
      cairo_matrix_init(&m, 1, 0, 0, -1, 0, height);
      break;
    case 5:  // mirrored along the diagonal from the top-left corner
      cairo_matrix_init(&m, 0, 1, 1, 0, 0, 0);
      break;
    case 6:  // to be turned a quarter turn clockwise
      cairo_matrix_init(&m, 0, 1, -1, 0, height, 0);
      break;
    case 7:  // mirrored along the other diagonal
      cairo_matrix_init(&m, 0, -1, -1, 0, height, width);
      break;
    case 8:  // to be turned a quarter turn anticlockwise
      cairo_matrix_init(&m, 0, -1, 1, 0, 0, width);
      break;
    default:
      cairo_matrix_init_identity(&m);
      break;
  }
  return m;
}

}  // namespace

cairo_matrix_t PlacePicture(const PictureGeometry& picture, const PageGeometry& sheet) {
  // The picture's own size in points, as stored and as shown.
  const double storedWidth = picture.width * POINTS_PER_INCH / UsableDpi(picture.xDpi);
  const double storedHeight = picture.height * POINTS_PER_INCH / UsableDpi(picture.yDpi);
  const bool sideways = picture.orientation >= 5 && picture.orientation <= 8;
  const double shownWidth = sideways ? storedHeight : storedWidth;
  const double shownHeight = sideways ? storedWidth : storedHeight;

  const double roomWidth = std::max(sheet.width - sheet.left - sheet.right, 1.0);
  const double roomHeight = std::max(sheet.height - sheet.top - sheet.bottom, 1.0);
  const double scale = std::min({1.0, roomWidth / shownWidth, roomHeight / shownHeight});
  const double left = sheet.left + (roomWidth - shownWidth * scale) / 2;
  const double top = sheet.top + (roomHeight - shownHeight * scale) / 2;

  // Applied right to left: pixels to points, the orientation, the fit, the place on the sheet.
  cairo_matrix_t m;
  cairo_matrix_init_translate(&m, left, top);
  cairo_matrix_scale(&m, scale, scale);
  const cairo_matrix_t orientation = Orientation(picture.orientation, storedWidth, storedHeight);
  cairo_matrix_multiply(&m, &orientation, &m);
  cairo_matrix_scale(&m, storedWidth / picture.width, storedHeight / picture.height);
  return m;
}

}  // namespace quillet_printer
