// Feeds any bytes to the layout's quick pass-through check, which reads a PDF's table, trailer,
// catalog and page tree without libqpdf: it must end on every input, and when it answers, the
// count is one the page budget allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "layout/document_limits.h"
#include "layout/pass_through_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pdf(reinterpret_cast<const char*>(data), size);
  const auto pages = quillet_printer::PagesPassingThrough(pdf, {612, 792}, true, 0.1);
  if (pages && (*pages < 1 || *pages > quillet_printer::MAX_PAGES))
    std::abort();
  return 0;
}
