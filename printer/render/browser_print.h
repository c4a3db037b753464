// HTML and XHTML printed as a browser prints them: headless Chromium loads the document from its
// file: URL and prints it (its DevTools protocol's Page.printToPDF) on the page it is given, with
// backgrounds, and with a document outline made from the headings, so scripts run (it is a page)
// and their code never shows.
//
// The browser is spoken to over --remote-debugging-pipe (JSON messages ending in a NUL byte, ours
// on its descriptor 3, its own on 4). It starts with a new empty profile in the conversion's
// private folder, and reaches no network: every host name resolves to nothing
// (--host-resolver-rules), and every request for an address goes to a proxy that refuses it, a
// loopback port that this process holds bound without listening, so that no other program can be
// listening there. Both hold for every request of every process of the browser (pages, frames,
// workers, sockets); a file: URL needs neither, so the document's own pictures and styles load.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/page_format.h"
#include "common/posix/private_folder.h"

namespace quillet_printer::render {

// The variable that names the browser's program (a path, or a name looked up on PATH) in place
// of chromium on PATH.
inline constexpr std::string_view BROWSER_VARIABLE = "QUILLET_BROWSER";

// The browser's program: the one BROWSER_VARIABLE names, else chromium on PATH; "" when there
// is none.
std::string FindBrowserProgram();

// Whether the browser prints documents with this file name extension (no dot, any case): HTML
// and XHTML.
bool BrowserPrintsExtension(std::string_view extension);

// What one print to PDF gave.
struct BrowserPrint {
  quillet_common::posix::PrivateFolder folder;  // holds the profile and the PDF
  std::string pdfPath;                          // "" when there is none
  std::string error;                            // why there is none
};

// Prints the document at `inputPath` to a PDF of pages of `page`'s size and margins with the
// browser `program`, giving up (and ending the browser) when `limit` is up. With a `group` (the
// run's) the browser joins it; with 0 it runs in a process group of its own, ended with it.
BrowserPrint PrintWithBrowser(const std::string& program, const std::string& inputPath,
                              const quillet_common::PageFormat& page,
                              std::chrono::milliseconds limit, pid_t group = 0);

}  // namespace quillet_printer::render
