/*
 * Exports one C-linkage entry point that returns a constant static table: the version number and
 * the three layout functions.
 */
#include "layout/layout_functions.h"

extern "C" __attribute__((visibility("default"))) const quillet_printer::LayoutFunctions*
quillet_layout_functions() {
  static const quillet_printer::LayoutFunctions functions{
      quillet_printer::LAYOUT_FUNCTIONS_VERSION, &quillet_printer::LayOutPdf,
      &quillet_printer::LayOutPdfFile, &quillet_printer::LayOutPdfFileTo};
  return &functions;
}
