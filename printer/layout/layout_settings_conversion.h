// LayoutSettings to and from the layout library's C structure, on either side of the library.
#pragma once

#include "layout/layout_functions.h"
#include "layout/pdf_layout.h"

namespace quillet_printer {

// The plugin calls this just before a call through the table; the library's Run undoes it with
// FromCSettings.
inline quillet_layout_settings ToCSettings(const LayoutSettings& s) {
  // Values are matched by position, so they must keep the order in which quillet_layout_settings
  // declares its fields. All of those are int32_t, so swapping rows and columns would still
  // compile and turn 2 by 1 into 1 by 2.
  return quillet_layout_settings{
      s.paperCode,      s.paperWidth,    s.paperHeight,     s.orientation, s.marginHorizontal,
      s.marginVertical, s.scaleOption,   s.scalePercentage, s.rows,        s.columns,
      s.fitPaperCode,   s.fitPaperWidth, s.fitPaperHeight};
}

inline LayoutSettings FromCSettings(const quillet_layout_settings& c) {
  // A field not copied below silently keeps its initial value.
  LayoutSettings s;
  s.paperCode = c.paper_code;
  s.paperWidth = c.paper_width;
  s.paperHeight = c.paper_height;
  s.orientation = c.orientation;
  s.marginHorizontal = c.margin_horizontal;
  s.marginVertical = c.margin_vertical;
  s.scaleOption = c.scale_option;
  s.scalePercentage = c.scale_percentage;
  s.rows = c.rows;
  s.columns = c.columns;
  s.fitPaperCode = c.fit_paper_code;
  s.fitPaperWidth = c.fit_paper_width;
  s.fitPaperHeight = c.fit_paper_height;
  return s;
}

}  // namespace quillet_printer
