// A page's size and margins in points (1/72 inch): what a program that typesets a document for a
// sheet is given.
#pragma once

namespace quillet_common {

struct PageFormat {
  double width = 0, height = 0;
  double left = 0, right = 0, top = 0, bottom = 0;
};

}  // namespace quillet_common
