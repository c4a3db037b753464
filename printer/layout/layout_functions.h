// What the page-layout library (libquillet-layout.so) hands the driver plugin: its functions,
// so that the plugin opens the library, and libqpdf with it, only when a job needs them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "layout/pdf_layout.h"

namespace quillet_printer {

// Bumped whenever the table changes, so that a plugin never calls into another build's library.
inline constexpr int LAYOUT_FUNCTIONS_VERSION = 2;

struct LayoutFunctions {
  int version = LAYOUT_FUNCTIONS_VERSION;
  bool (*layOutPdf)(std::string_view input, const LayoutSettings& settings, LayoutResult& result,
                    std::string& error) = nullptr;
  bool (*layOutPdfFile)(const std::string& path, const LayoutSettings& settings,
                        LayoutResult& result, std::string& error) = nullptr;
  bool (*layOutPdfFileTo)(const std::string& path, const LayoutSettings& settings,
                          std::FILE* output, LayoutResult& result, std::string& error) = nullptr;
};

}  // namespace quillet_printer

// The library's one export: its table of functions, which lives as long as the library.
extern "C" const quillet_printer::LayoutFunctions* quillet_layout_functions();
inline constexpr char LAYOUT_FUNCTIONS_SYMBOL[] = "quillet_layout_functions";
