// The driver plugin's way to the page layout: libquillet-layout.so, in the plugin's own folder,
// opened once per process on first need. Opening it (and libqpdf) takes milliseconds, so a
// printer session starts opening it on a thread of its own (Preload) as it begins, while its
// first job is still to be made and sent through CUPS; the first job then finds it open.
#pragma once

#include <string>

#include "layout/pdf_layout.h"

namespace quillet_printer {

// Starts opening the library in the background unless that was started before; returns at once.
void PreloadLayoutLibrary();
// Waits until a library being opened in the background is open. Whoever unloads the plugin
// calls this first: the opening thread runs the plugin's code, and a plugin being unloaded
// holds the loader's lock that the thread needs.
void AwaitLayoutPreload();

// LayOutPdfFile through the library; false with the reason in `error` when the library cannot be
// opened as well.
bool LayOutPdfFileThroughLibrary(const std::string& path, const LayoutSettings& settings,
                                 LayoutResult& result, std::string& error);
// LayOutPdfFileTo through the library.
bool LayOutPdfFileToThroughLibrary(const std::string& path, const LayoutSettings& settings,
                                   std::FILE* output, LayoutResult& result, std::string& error);

// The library's file: beside the file of the code that calls this (the driver plugin).
std::string LayoutLibraryPath();

}  // namespace quillet_printer
