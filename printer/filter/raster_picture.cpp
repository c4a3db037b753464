#include "raster_picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdlib>

namespace quillet_printer {
namespace {

struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error != nullptr)
      g_error_free(error);
  }
  std::string Message(const char* fallback) const {
    return error != nullptr && error->message != nullptr ? error->message : fallback;
  }
};

struct PixbufDeleter {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using UniquePixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// The resolution a loader recorded as the pixbuf's "x-dpi" or "y-dpi" option; 0 when none.
double DpiOption(GdkPixbuf* pixbuf, const char* key) {
  const char* value = gdk_pixbuf_get_option(pixbuf, key);
  return value != nullptr ? std::strtod(value, nullptr) : 0;
}

// The orientation a loader recorded (EXIF's, from JPEG and TIFF); 1 when none.
int OrientationOption(GdkPixbuf* pixbuf) {
  const char* value = gdk_pixbuf_get_option(pixbuf, "orientation");
  const long orientation = value != nullptr ? std::strtol(value, nullptr, 10) : 1;
  return orientation >= 1 && orientation <= 8 ? static_cast<int>(orientation) : 1;
}

// Whether any pixel of an RGBA pixbuf is less than opaque.
bool HasTransparency(const guchar* pixels, int width, int height, int stride) {
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      if (row[x * 4 + 3] != 0xFF)
        return true;
    }
  }
  return false;
}

// Copies the pixbuf's pixels into a new image surface, in Cairo's native-endian words.
UniqueSurface ToSurface(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) && channels == 4 &&
                     HasTransparency(pixels, width, height, stride);
  UniqueSurface surface(
      cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return nullptr;
  cairo_surface_flush(surface.get());
  unsigned char* out = cairo_image_surface_get_data(surface.get());
  const int outStride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    const guchar* in = pixels + static_cast<std::size_t>(y) * stride;
    auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::size_t>(y) * outStride);
    for (int x = 0; x < width; ++x, in += channels) {
      std::uint32_t r = in[0], g = in[1], b = in[2], a = channels == 4 ? in[3] : 0xFF;
      if (alpha) {  // premultiplied, rounded to nearest
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
      } else {
        a = 0xFF;
      }
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

}  // namespace

bool DecodeRasterPicture(const std::string& path, RasterPicture& picture, std::string& error) {
  // The size first, from the file's header: a picture too large is refused before it is
  // decoded.
  int width = 0, height = 0;
  if (gdk_pixbuf_get_file_info(path.c_str(), &width, &height) == nullptr) {
    error = "cannot read the picture: no loader knows its format";
    return false;
  }
  if (width <= 0 || height <= 0 || static_cast<double>(width) * height > MAX_PICTURE_PIXELS) {
    error = "the picture has more than " +
            std::to_string(static_cast<long long>(MAX_PICTURE_PIXELS)) + " pixels, or none";
    return false;
  }
  // From the file rather than through an incremental loader: the loaders that read a whole
  // file at once fail on one cut short, where the incremental ones quietly leave the rest
  // blank.
  ErrorOwner failure;
  const UniquePixbuf owned(gdk_pixbuf_new_from_file(path.c_str(), &failure.error));
  GdkPixbuf* pixbuf = owned.get();
  if (pixbuf == nullptr || failure.error != nullptr) {
    error = "cannot read the picture: " + failure.Message("its loader failed");
    return false;
  }
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
    error = "cannot read the picture: its loader gave an unexpected pixel format";
    return false;
  }
  picture.surface = ToSurface(pixbuf);
  if (!picture.surface) {
    error = "not enough memory for the picture's pixels";
    return false;
  }
  picture.geometry.width = gdk_pixbuf_get_width(pixbuf);
  picture.geometry.height = gdk_pixbuf_get_height(pixbuf);
  picture.geometry.xDpi = DpiOption(pixbuf, "x-dpi");
  picture.geometry.yDpi = DpiOption(pixbuf, "y-dpi");
  picture.geometry.orientation = OrientationOption(pixbuf);
  return true;
}

}  // namespace quillet_printer
