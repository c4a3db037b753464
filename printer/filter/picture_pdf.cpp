/*
 * Builds a one-page PDF in memory and hands it over in a single piece. Create starts a Cairo
 * stream surface whose output Write collects in pdf_, and the Draw methods then paint on its one
 * context, each under a placement matrix. Finish must come last: it ends the page, lets Cairo
 * flush, adjusts the bytes if an inverted CMYK JPEG was drawn, and only then calls the sink.
 * Status reads the context's and the surface's sticky errors, so a failure in an earlier Cairo
 * call still shows at the next check.
 */
#include "picture_pdf.h"

#include <cairo-pdf.h>

#include "inverted_cmyk.h"
#include "raster_picture.h"
#include "svg_picture.h"

namespace quillet_printer {

std::unique_ptr<PicturePdf> PicturePdf::Create(const PageGeometry& sheet, const std::string& title,
                                               PictureSink sink, std::string& error) {
  std::unique_ptr<PicturePdf> pdf(new PicturePdf());
  pdf->sheet_ = sheet;
  pdf->sink_ = std::move(sink);
  // The surface keeps this raw pointer for its callbacks, so the object must stay at this address
  // for as long as the surface lives.
  pdf->surface_ =
      cairo_pdf_surface_create_for_stream(&PicturePdf::Write, pdf.get(), sheet.width, sheet.height);
  if (!pdf->Status("cannot start the PDF", error))
    return nullptr;
  if (!title.empty())
    cairo_pdf_surface_set_metadata(pdf->surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(pdf->surface_, CAIRO_PDF_METADATA_CREATOR, "quillet-imagetopdf");
  pdf->cr_ = cairo_create(pdf->surface_);
  return pdf;
}

PicturePdf::~PicturePdf() {
  // A PDF left unfinished is abandoned: what Cairo would still write goes nowhere.
  abandoned_ = true;
  // The context holds its own reference to the surface, so both must be released. After Finish cr_
  // is already null.
  if (cr_ != nullptr)
    cairo_destroy(cr_);
  if (surface_ != nullptr)
    cairo_surface_destroy(surface_);
}

bool PicturePdf::DrawJpeg(std::string_view jpeg, const JpegHeader& header, std::string& error) {
  // The surface only carries the file's bytes: the PDF surface embeds those and never reads
  // its pixels, which stay unwritten (and untouched in memory).
  UniqueSurface surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, header.width, header.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    error = "not enough memory for the picture";
    return false;
  }
  // With no destroy callback, Cairo borrows the bytes and the caller goes on owning them.
  if (cairo_surface_set_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG,
                                  reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                                  nullptr, nullptr) != CAIRO_STATUS_SUCCESS) {
    error = "not enough memory for the picture";
    return false;
  }
  // Once set, the flag stays set, since Finish handles the whole document at once.
  invertedCmyk_ = invertedCmyk_ || (header.components == 4 && header.adobe);
  PictureGeometry geometry;
  geometry.width = header.width;
  geometry.height = header.height;
  geometry.xDpi = header.xDpi;
  geometry.yDpi = header.yDpi;
  geometry.orientation = header.orientation;
  return DrawPixels(surface.get(), geometry, error);
}

bool PicturePdf::DrawPixels(cairo_surface_t* pixels, const PictureGeometry& geometry,
                            std::string& error) {
  const cairo_matrix_t placement = PlacePicture(geometry, sheet_);
  cairo_save(cr_);
  // The transform comes before the source is set because Cairo fixes a source to the user space in
  // force at that moment; the other way round the picture would not be placed.
  cairo_transform(cr_, &placement);
  cairo_set_source_surface(cr_, pixels, 0, 0);
  // The picture's own pixels, never smoothed across its edge into the page.
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_NONE);
  cairo_paint(cr_);
  cairo_restore(cr_);
  return Status("cannot draw the picture", error);
}

bool PicturePdf::DrawSvg(const SvgPicture& svg, std::string& error) {
  // 96 / 72, so 540 points of room become 720 pixels, which PlacePicture turns back into 540
  // points: a drawing without a size fills the margins exactly.
  constexpr double PIXELS_PER_POINT = DEFAULT_PICTURE_DPI / 72.0;
  const PictureGeometry geometry =
      svg.Geometry((sheet_.width - sheet_.left - sheet_.right) * PIXELS_PER_POINT,
                   (sheet_.height - sheet_.top - sheet_.bottom) * PIXELS_PER_POINT);
  const cairo_matrix_t placement = PlacePicture(geometry, sheet_);
  cairo_save(cr_);
  cairo_transform(cr_, &placement);
  const bool drawn = svg.Draw(cr_, geometry.width, geometry.height, error);
  cairo_restore(cr_);
  // When svg.Draw fails, its own message stays in `error`, as Status is not called.
  return drawn && Status("cannot draw the SVG drawing", error);
}

bool PicturePdf::Finish(std::string& error) {
  cairo_show_page(cr_);
  // Status and the destructor both test cr_, so it must be null once destroyed.
  cairo_destroy(cr_);
  cr_ = nullptr;
  // Cairo may write until this returns; pdf_ is complete only afterwards.
  cairo_surface_finish(surface_);
  if (!Status("cannot make the PDF", error))
    return false;
  if (invertedCmyk_ && !MarkInvertedCmykJpegs(pdf_, error))
    return false;
  if (!sink_(reinterpret_cast<const unsigned char*>(pdf_.data()), pdf_.size())) {
    error = "cannot write the PDF";
    return false;
  }
  return true;
}

cairo_status_t PicturePdf::Write(void* closure, const unsigned char* data, unsigned int length) {
  auto* pdf = static_cast<PicturePdf*>(closure);
  if (!pdf->abandoned_)
    pdf->pdf_.append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

bool PicturePdf::Status(const char* what, std::string& error) const {
  const cairo_status_t status = cr_ != nullptr ? cairo_status(cr_) : cairo_surface_status(surface_);
  if (status == CAIRO_STATUS_SUCCESS && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS)
    return true;
  error = std::string(what) + ": " +
          cairo_status_to_string(status != CAIRO_STATUS_SUCCESS ? status
                                                                : cairo_surface_status(surface_));
  return false;
}

}  // namespace quillet_printer
