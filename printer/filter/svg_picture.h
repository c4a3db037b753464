// An SVG drawing, read with librsvg and drawn as vectors: its shapes stay paths and its text
// stays text in the PDF.
//
// The drawing is read from memory without a base location, so it cannot make librsvg read any
// other file (an image or a stylesheet it names is left out).
#pragma once

#include <cairo.h>

#include <memory>
#include <string>
#include <string_view>

#include "picture_placement.h"

typedef struct _RsvgHandle RsvgHandle;

namespace quillet_printer {

// Whether `data` looks like an SVG drawing (XML whose root is <svg>, or gzip-compressed SVG);
// `contentType` is the job's MIME type, or null.
bool LooksLikeSvg(std::string_view data, const char* contentType);

class SvgPicture {
 public:
  // Reads the drawing. Null, with the reason in `error`, when it is not SVG that librsvg reads.
  static std::unique_ptr<SvgPicture> Read(std::string_view data, std::string& error);
  ~SvgPicture();

  // Its size in pixels of 1/96 inch; with neither size nor viewBox, the given fallback.
  PictureGeometry Geometry(double fallbackWidth, double fallbackHeight) const;
  // Draws it into the rectangle (0, 0) to `width` x `height` of `cr`'s user space.
  bool Draw(cairo_t* cr, double width, double height, std::string& error) const;

 private:
  explicit SvgPicture(RsvgHandle* handle) : handle_(handle) {}
  RsvgHandle* handle_;
};

}  // namespace quillet_printer
