// Counts the page objects of a PDF as its bytes arrive, so that the driver can tell about pages
// while a long job still streams in. A page object is a dictionary with "/Type /Page" (a name
// that ends there: "/Pages" is the page tree). Only what is written plainly is seen: pages in a
// compressed object stream are not, and their job's pages are told when its PDF is laid out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet_printer {

class PageObjectCounter {
 public:
  // Takes the next piece of the stream; a page object split between pieces counts once.
  void Feed(std::string_view bytes);
  // The page objects seen so far.
  int count() const { return count_; }

 private:
  std::string tail_;  // the end of the last piece, which may begin a page object
  int count_ = 0;
};

}  // namespace quillet_printer
