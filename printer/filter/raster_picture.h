// A picture in a pixel format (PNG, TIFF, GIF, BMP, WebP, PNM and whatever else gdk-pixbuf's
// loaders read) decoded into a Cairo image surface, losslessly at 8 bits a sample: opaque
// pictures as RGB, the others as premultiplied ARGB, which a PDF keeps as an image with a soft
// mask. An animation gives its first frame.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>

#include "picture_placement.h"

namespace quillet_printer {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using UniqueSurface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The largest picture decoded, in pixels: 4 bytes each must stay addressable and sane.
inline constexpr double MAX_PICTURE_PIXELS = 400.0 * 1000 * 1000;

struct RasterPicture {
  UniqueSurface surface;
  PictureGeometry geometry;  // its size, its resolution when the file records one, its orientation
};

// Decodes the picture file at `path`. False, with the reason in `error`, when no loader reads
// it, it is broken or cut short, or it is larger than MAX_PICTURE_PIXELS.
bool DecodeRasterPicture(const std::string& path, RasterPicture& picture, std::string& error);

}  // namespace quillet_printer
