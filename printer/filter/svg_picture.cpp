/*
 * Recognises, loads, measures and draws an SVG through one librsvg handle. Read sets the
 * resolution before giving the handle to an SvgPicture, which releases it when destroyed. Geometry
 * yields the pixel size to place the drawing by, and Draw expects that same size as its viewport,
 * with the placement already applied to the context.
 */
#include "svg_picture.h"

#include <librsvg/rsvg.h>

#include <cstring>

namespace quillet_printer {
namespace {

// How far into the file the root element is looked for.
constexpr std::size_t SNIFF_BYTES = 4096;

struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error != nullptr)
      g_error_free(error);
  }
  std::string Message(const char* fallback) const {
    // Returns a copy, so the text outlives the GError freed by the destructor.
    return error != nullptr && error->message != nullptr ? error->message : fallback;
  }
};

}  // namespace

bool LooksLikeSvg(std::string_view data, const char* contentType) {
  if (contentType != nullptr && std::strcmp(contentType, "image/svg+xml") == 0)
    return true;
  std::string_view head = data.substr(0, SNIFF_BYTES);
  if (head.starts_with("\xEF\xBB\xBF"))
    head.remove_prefix(3);
  // When the head is all blanks the search gives npos, and min turns that into the full length,
  // leaving an empty head.
  head.remove_prefix(std::min(head.find_first_not_of(" \t\r\n"), head.size()));
  if (head.starts_with("<svg"))
    return true;
  // A declaration, comment or doctype may precede the root, so here the tag is searched for in the
  // rest of the head.
  return (head.starts_with("<?xml") || head.starts_with("<!")) &&
         head.find("<svg") != std::string_view::npos;
}

std::unique_ptr<SvgPicture> SvgPicture::Read(std::string_view data, std::string& error) {
  ErrorOwner failure;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(data.data()),
                                                 data.size(), &failure.error);
  if (handle == nullptr) {
    error = "cannot read the SVG drawing: " + failure.Message("librsvg refused it");
    return nullptr;
  }
  // Makes one inch 96 pixels, matching the resolution Geometry reports; a drawing 2in wide is 192
  // pixels, placed as 144 points.
  rsvg_handle_set_dpi(handle, DEFAULT_PICTURE_DPI);
  return std::unique_ptr<SvgPicture>(new SvgPicture(handle));
}

SvgPicture::~SvgPicture() {
  g_object_unref(handle_);
}

PictureGeometry SvgPicture::Geometry(double fallbackWidth, double fallbackHeight) const {
  PictureGeometry geometry;
  geometry.xDpi = geometry.yDpi = DEFAULT_PICTURE_DPI;
  double width = 0, height = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle_, &width, &height) && width > 0 &&
      height > 0) {
    geometry.width = width;
    geometry.height = height;
    return geometry;
  }
  // Relative sizes (100 %) or none: the viewBox's proportions, else the fallback.
  gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
  RsvgLength lengthWidth, lengthHeight;
  RsvgRectangle viewBox;
  rsvg_handle_get_intrinsic_dimensions(handle_, &hasWidth, &lengthWidth, &hasHeight, &lengthHeight,
                                       &hasViewBox, &viewBox);
  // The viewBox's units are taken as pixels: 200 by 100 gives 150 by 75 points before any scaling
  // down to the margins.
  if (hasViewBox && viewBox.width > 0 && viewBox.height > 0) {
    geometry.width = viewBox.width;
    geometry.height = viewBox.height;
  } else {
    geometry.width = fallbackWidth;
    geometry.height = fallbackHeight;
  }
  return geometry;
}

bool SvgPicture::Draw(cairo_t* cr, double width, double height, std::string& error) const {
  const RsvgRectangle viewport{0, 0, width, height};
  ErrorOwner failure;
  // librsvg scales the document to fit the viewport, keeping its proportions.
  if (!rsvg_handle_render_document(handle_, cr, &viewport, &failure.error)) {
    error = "cannot draw the SVG drawing: " + failure.Message("librsvg failed");
    return false;
  }
  return true;
}

}  // namespace quillet_printer
