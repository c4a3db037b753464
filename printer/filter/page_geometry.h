// The sheet a text job is typeset on and the margins around its text, from the job's options
// and the queue's PPD, all in points (1/72 inch).
//
// Sheet: the job's `PageSize`, `PageRegion` or `media` option (a PPD size name, a PWG or legacy
// media name, or `Custom.WxH` with an optional unit, points by default), else the PPD's default
// size, else US Letter. Landscape (`orientation-requested=4` or `5`, or `landscape`) swaps the
// sheet's sides. Margins: the `page-left`, `page-right`, `page-top` and `page-bottom` options in
// points, each one that is missing the caller's default (for text a typographic 18 mm); they are
// taken in the page's reading orientation, and cut down when together they would leave less than
// half of a side for the page's content.
#pragma once

#include <cups/cups.h>

#include <string>

namespace quillet_printer {

struct PageGeometry {
  double width = 0, height = 0;                     // the sheet
  double left = 0, right = 0, top = 0, bottom = 0;  // the margins

  double textWidth() const { return width - left - right; }
  double textHeight() const { return height - top - bottom; }
};

// The default margin on every side: 18 mm.
inline constexpr double DEFAULT_MARGIN_POINTS = 18.0 * 72.0 / 25.4;

// The job's options as CUPS hands them to a filter (its fifth argument), freed with this.
class JobOptions {
 public:
  explicit JobOptions(const char* text) : count_(cupsParseOptions(text, 0, &options_)) {}
  ~JobOptions() { cupsFreeOptions(count_, options_); }
  JobOptions(const JobOptions&) = delete;
  JobOptions& operator=(const JobOptions&) = delete;

  int count() const { return count_; }
  cups_option_t* options() const { return options_; }

 private:
  cups_option_t* options_ = nullptr;  // before count_, which its parsing fills it with
  int count_ = 0;
};

// The job's geometry; `ppdPath` may be null or name no readable PPD. False, with the reason in
// `error`, when the job asks for a sheet size or margin that cannot be used.
bool JobPageGeometry(const char* ppdPath, int optionCount, cups_option_t* options,
                     PageGeometry& geometry, std::string& error,
                     double defaultMargin = DEFAULT_MARGIN_POINTS);

}  // namespace quillet_printer
