// The one-page PDF a picture is printed as: a Cairo PDF surface of the sheet's size, held in
// memory until it is finished and then handed to a sink, with the three ways a picture is drawn
// on it.
//
//   JPEG    the file's own bytes become the image's stream (DCTDecode), as Cairo embeds a
//           surface's JPEG data; its orientation is the drawing's matrix, so nothing is
//           decoded or encoded again. A four-component JPEG with an Adobe marker is CMYK or
//           YCCK stored inverted, as libjpeg's readers take it (inverted_cmyk.h).
//   pixels  a decoded picture, compressed losslessly; transparency is a soft mask.
//   SVG     vectors and text, drawn by librsvg.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jpeg_header.h"
#include "page_geometry.h"
#include "picture_placement.h"

namespace quillet_printer {

class SvgPicture;

// Takes the PDF's bytes in order; false when they cannot be written.
using PictureSink = std::function<bool(const unsigned char* data, std::size_t size)>;

class PicturePdf {
 public:
  // Starts the PDF, with `title` (may be empty) as its title. Null, with the reason in `error`,
  // when Cairo cannot.
  static std::unique_ptr<PicturePdf> Create(const PageGeometry& sheet, const std::string& title,
                                            PictureSink sink, std::string& error);
  ~PicturePdf();

  // Each draws the picture on the page, placed by PlacePicture; `jpeg` must stay alive until
  // Finish.
  bool DrawJpeg(std::string_view jpeg, const JpegHeader& header, std::string& error);
  bool DrawPixels(cairo_surface_t* pixels, const PictureGeometry& geometry, std::string& error);
  bool DrawSvg(const SvgPicture& svg, std::string& error);

  // Ends the page and the PDF. False when Cairo failed or the sink refused the bytes.
  bool Finish(std::string& error);

 private:
  PicturePdf() = default;
  static cairo_status_t Write(void* closure, const unsigned char* data, unsigned int length);
  bool Status(const char* what, std::string& error) const;

  PageGeometry sheet_;
  PictureSink sink_;
  std::string pdf_;
  bool abandoned_ = false;
  bool invertedCmyk_ = false;  // a CMYK JPEG stored inverted was drawn
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

}  // namespace quillet_printer
