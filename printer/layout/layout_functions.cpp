#include "layout/layout_functions.h"

#include <memory>
#include <new>
#include <string>

#include "layout/layout_settings_conversion.h"
#include "layout/pdf_layout.h"

namespace quillet_printer {
namespace {

// The storage behind an outcome's pointers, which stays the library's until released.
struct OutcomeStorage {
  std::string pdf;
  std::string error;
};

// Hands `result` and `error` over to `outcome`; returns `laid` as the table's int.
int Deliver(bool laid, LayoutResult& result, std::string& error, quillet_layout_outcome& outcome) {
  auto storage = std::make_unique<OutcomeStorage>();
  storage->pdf = std::move(result.pdf);
  storage->error = laid ? std::string() : std::move(error);
  outcome.pdf = storage->pdf.empty() ? nullptr : storage->pdf.data();
  outcome.pdf_size = storage->pdf.size();
  outcome.pages = result.pages;
  outcome.unchanged = result.unchanged ? 1 : 0;
  outcome.error = laid ? nullptr : storage->error.c_str();
  outcome.owner = storage.release();
  return laid ? 1 : 0;
}

// Runs one layout behind the C interface: no exception leaves it. An outcome that cannot even
// be stored (memory exhausted) has a fixed reason that needs no allocation.
template <typename LayOut>
int Run(const quillet_layout_settings* settings, quillet_layout_outcome* outcome, LayOut layOut) {
  if (outcome == nullptr)
    return 0;
  *outcome = quillet_layout_outcome{};
  try {
    LayoutResult result;
    std::string error;
    const bool laid = settings != nullptr && layOut(FromCSettings(*settings), result, error);
    if (settings == nullptr)
      error = "no layout settings were given";
    return Deliver(laid, result, error, *outcome);
  } catch (const std::bad_alloc&) {
    outcome->error = "the page layout ran out of memory";
  } catch (...) {
    outcome->error = "the page layout failed unexpectedly";
  }
  return 0;
}

int LayOutFile(const char* path, const quillet_layout_settings* settings,
               quillet_layout_outcome* outcome) {
  return Run(settings, outcome, [path](const LayoutSettings& s, LayoutResult& r, std::string& e) {
    return LayOutPdfFile(path != nullptr ? path : "", s, r, e);
  });
}

int LayOutFileTo(const char* path, const quillet_layout_settings* settings, FILE* output,
                 quillet_layout_outcome* outcome) {
  return Run(settings, outcome,
             [path, output](const LayoutSettings& s, LayoutResult& r, std::string& e) {
               return LayOutPdfFileTo(path != nullptr ? path : "", s, output, r, e);
             });
}

void Release(quillet_layout_outcome* outcome) {
  if (outcome == nullptr)
    return;
  delete static_cast<OutcomeStorage*>(outcome->owner);
  *outcome = quillet_layout_outcome{};
}

}  // namespace
}  // namespace quillet_printer

extern "C" __attribute__((visibility("default"))) const quillet_layout_functions*
quillet_layout_functions_table(void) {
  static const quillet_layout_functions functions{
      QUILLET_LAYOUT_FUNCTIONS_VERSION, &quillet_printer::LayOutFile,
      &quillet_printer::LayOutFileTo, &quillet_printer::Release};
  return &functions;
}
