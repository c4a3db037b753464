// The CUPS options under which CUPS's own filters typeset a job for the driver without cutting,
// enlarging or turning anything: the queue's defaults (set by the installer, for jobs that other
// programs print) and the options of every job the driver submits itself.
//
// PDF (and the PDF that PostScript becomes) goes to the driver untouched, the PPD passing it
// straight to the backend, so that the page layout alone decides where each page goes. What
// CUPS still typesets itself, such as images, it typesets for the job's media with these options:
// an image at its own size when it fits, else shrunk to fit, and never turned to suit the sheet.
#pragma once

#include <array>
#include <string_view>

namespace quillet_printer {

struct CupsOption {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::array<CupsOption, 2> kWholePageOptions = {{
    {"print-scaling", "auto-fit"},   // 100 % when it fits, else scaled down to fit
    {"orientation-requested", "3"},  // portrait: the media's own orientation, no auto-rotation
}};

}  // namespace quillet_printer
