#include "page_geometry.h"

#include <cups/ppd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quillet_printer {
namespace {

// The largest sheet side PDF viewers accept: 200 inches.
constexpr double MAX_SIDE_POINTS = 14400.0;
// Margins may take at most this share of a side, so that the page's content keeps the rest.
constexpr double MAX_MARGIN_SHARE = 0.5;

struct PpdDeleter {
  void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};
using UniquePpd = std::unique_ptr<ppd_file_t, PpdDeleter>;

// The first of the job's sheet options that is set; "" when none is.
std::string RequestedSize(int optionCount, cups_option_t* options) {
  for (const char* name : {"PageSize", "PageRegion", "media"}) {
    const char* value = cupsGetOption(name, optionCount, options);
    if (value == nullptr || *value == '\0')
      continue;
    // "media" may list a size with a source and a type: "A4,Tray1,Plain".
    std::string text = value;
    return text.substr(0, text.find(','));
  }
  return "";
}

// A sheet size by PWG, PPD (Custom.WxH included) or legacy name.
bool MediaSize(const std::string& name, double& width, double& height) {
  pwg_media_t* media = pwgMediaForPWG(name.c_str());
  if (media == nullptr)
    media = pwgMediaForPPD(name.c_str());
  if (media == nullptr)
    media = pwgMediaForLegacy(name.c_str());
  if (media == nullptr)
    return false;
  width = media->width * 72.0 / 2540.0;
  height = media->length * 72.0 / 2540.0;
  return true;
}

// The sheet the job asks for, as the PPD names it when it does, else by its media name.
bool SheetSize(const char* ppdPath, const std::string& requested, double& width, double& height,
               std::string& error) {
  const UniquePpd ppd(ppdPath != nullptr && *ppdPath != '\0' ? ppdOpenFile(ppdPath) : nullptr);
  if (ppd)
    ppdMarkDefaults(ppd.get());
  ppd_size_t* size = nullptr;
  if (ppd)
    size = ppdPageSize(ppd.get(), requested.empty() ? nullptr : requested.c_str());
  if (size != nullptr && size->width > 0 && size->length > 0) {
    width = size->width;
    height = size->length;
  } else if (!MediaSize(requested.empty() ? "na_letter_8.5x11in" : requested, width, height)) {
    error = "unknown sheet size '" + requested + "'";
    return false;
  }
  if (!(width >= 1 && height >= 1 && width <= MAX_SIDE_POINTS && height <= MAX_SIDE_POINTS)) {
    error = "unusable sheet size '" + requested + "'";
    return false;
  }
  return true;
}

// Whether the job asks for its pages to be turned on their side.
bool Landscape(int optionCount, cups_option_t* options) {
  if (const char* value = cupsGetOption("orientation-requested", optionCount, options))
    return std::strcmp(value, "4") == 0 || std::strcmp(value, "5") == 0;
  const char* value = cupsGetOption("landscape", optionCount, options);
  return value != nullptr && strcasecmp(value, "false") != 0 && strcasecmp(value, "no") != 0 &&
         strcasecmp(value, "off") != 0;
}

// One margin option in points; the default when the job does not set it.
bool Margin(const char* name, int optionCount, cups_option_t* options, double defaultMargin,
            double& margin, std::string& error) {
  const char* value = cupsGetOption(name, optionCount, options);
  if (value == nullptr || *value == '\0') {
    margin = defaultMargin;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  margin = std::strtod(value, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(margin) || margin < 0 ||
      margin > MAX_SIDE_POINTS) {
    error = std::string("unusable ") + name + " '" + value + "'";
    return false;
  }
  return true;
}

// Cuts both margins of one direction down in proportion when they leave too little room.
void KeepTextRoom(double side, double& first, double& second) {
  const double limit = side * MAX_MARGIN_SHARE;
  if (first + second <= limit)
    return;
  const double scale = limit / (first + second);
  first *= scale;
  second *= scale;
}

}  // namespace

bool JobPageGeometry(const char* ppdPath, int optionCount, cups_option_t* options,
                     PageGeometry& geometry, std::string& error, double defaultMargin) {
  geometry = PageGeometry{};
  if (!SheetSize(ppdPath, RequestedSize(optionCount, options), geometry.width, geometry.height,
                 error)) {
    return false;
  }
  if (Landscape(optionCount, options))
    std::swap(geometry.width, geometry.height);
  if (!Margin("page-left", optionCount, options, defaultMargin, geometry.left, error) ||
      !Margin("page-right", optionCount, options, defaultMargin, geometry.right, error) ||
      !Margin("page-top", optionCount, options, defaultMargin, geometry.top, error) ||
      !Margin("page-bottom", optionCount, options, defaultMargin, geometry.bottom, error)) {
    return false;
  }
  KeepTextRoom(geometry.width, geometry.left, geometry.right);
  KeepTextRoom(geometry.height, geometry.top, geometry.bottom);
  return true;
}

}  // namespace quillet_printer
