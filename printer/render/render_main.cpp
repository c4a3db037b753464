// quillet-render FILE: prints an HTML or XHTML document as a browser prints it, typeset for the
// sheet of the destination that $PRINTER names (the driver's preset of a conversion,
// "QUEUE/INSTANCE", whose media is the sheet's printable size and whose page-left... options say
// that the host's margins are already left): the browser prints it to a PDF of that size, and lp
// prints the PDF to the same destination under the document's name.
//
// Exit status: lp's; 2 for a wrong call; 3 when no browser is installed (the caller prints the
// document another way); 4 when the destination or its sheet is unknown or the browser fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/page_format.h"
#include "common/posix/child_process.h"
#include "common/posix/file_io.h"
#include "common/posix/program_search.h"
#include "render/browser_print.h"

namespace {

using quillet_common::PageFormat;

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_BROWSER = 3;
constexpr int EXIT_NOT_PRINTED = 4;

// The margin on every side of a page the host gave no margins for, as the driver's own
// conversions leave it: 18 mm, at most a quarter of the side.
constexpr double DEFAULT_MARGIN_POINTS = 18.0 * 72.0 / 25.4;
constexpr auto BROWSER_LIMIT = std::chrono::minutes(5);

// The size that a media option names: a PWG name, whose last part is its size
// ("iso_a4_210x297mm", "na_letter_8.5x11in"), or the driver's "Custom.<width>x<height>" in points.
bool MediaSize(const std::string& media, double& width, double& height) {
  char tail[4] = {};
  if (media.rfind("Custom.", 0) == 0) {
    return std::sscanf(media.c_str() + 7, "%lfx%lf%c", &width, &height, tail) == 2 && width > 0 &&
           height > 0;
  }
  const std::size_t underscore = media.find_last_of('_');
  if (underscore == std::string::npos ||
      std::sscanf(media.c_str() + underscore + 1, "%lfx%lf%3s", &width, &height, tail) != 3 ||
      width <= 0 || height <= 0)
    return false;
  const std::string unit = tail;
  const double scale = unit == "mm" ? 72.0 / 25.4 : unit == "in" ? 72.0 : 0;
  width *= scale;
  height *= scale;
  return scale > 0;
}

// The value of the option `name` in `lpoptions -p`'s line of options ("name=value ...", a value
// with spaces quoted), or "" when the line has none.
std::string OptionValue(const std::string& options, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t at = 0; at < options.size();) {
    const std::size_t end = options.find(' ', at);
    const std::string word = options.substr(at, end == std::string::npos ? end : end - at);
    if (word.rfind(key, 0) == 0)
      return word.substr(key.size());
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return {};
}

// The options of the destination as libcups gives them to its clients (the user's lpoptions
// over the queue's own), read with `lpoptions -p`; false when it knows no such destination.
bool DestinationOptions(const std::string& destination, std::string& options) {
  quillet_common::posix::SpawnRequest request;
  request.argv = {"lpoptions", "-p", destination};
  request.program = quillet_common::posix::ResolveProgram("lpoptions");
  request.output = quillet_common::posix::ChildStream::Pipe;
  quillet_common::posix::ChildProcess lpoptions;
  if (request.program.empty() || lpoptions.Start(request) != 0)
    return false;
  const quillet_common::posix::UniqueFd output = lpoptions.TakeOutput();
  const bool read = quillet_common::posix::ReadAll(output.get(), options);
  lpoptions.Wait();
  return read && lpoptions.ExitCode() == 0;
}

// The page the destination's options give: its media, and margins of 0 when its page-left...
// say that the host's margins are left already, else the default margins.
bool PageOfDestination(const std::string& destination, PageFormat& page, std::string& error) {
  std::string options;
  if (!DestinationOptions(destination, options)) {
    error = "no destination " + destination;
    return false;
  }
  if (!options.empty() && options.back() == '\n')
    options.pop_back();
  if (!MediaSize(OptionValue(options, "media"), page.width, page.height)) {
    error = "the destination " + destination + " names no sheet";
    return false;
  }
  if (OptionValue(options, "page-left").empty()) {
    page.left = page.right = std::min(DEFAULT_MARGIN_POINTS, page.width / 4);
    page.top = page.bottom = std::min(DEFAULT_MARGIN_POINTS, page.height / 4);
  }
  return true;
}

// Prints the PDF with lp to the destination; lp's exit status.
int PrintPdf(const std::string& pdf, const std::string& destination, const std::string& title) {
  quillet_common::posix::SpawnRequest request;
  request.argv = {"lp", "-d", destination, "-t", title, "--", pdf};
  request.program = quillet_common::posix::ResolveProgram("lp");
  request.output = quillet_common::posix::ChildStream::Inherit;
  request.error = quillet_common::posix::ChildStream::Inherit;
  quillet_common::posix::ChildProcess lp;
  if (request.program.empty() || lp.Start(request) != 0) {
    std::cerr << "quillet-render: cannot start lp\n";
    return EXIT_NOT_PRINTED;
  }
  lp.Wait();
  return lp.ExitCode().value_or(EXIT_NOT_PRINTED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::cerr << "usage: quillet-render FILE (the destination is $PRINTER)\n";
    return EXIT_USAGE;
  }
  const std::string file = argv[1];
  const char* named = std::getenv("PRINTER");
  if (named == nullptr || *named == '\0') {
    std::cerr << "quillet-render: $PRINTER names no destination\n";
    return EXIT_USAGE;
  }
  const std::string destination = named;
  const std::string browser = quillet_printer::render::FindBrowserProgram();
  if (browser.empty()) {
    std::cerr << "quillet-render: no browser is installed (Debian package chromium)\n";
    return EXIT_NO_BROWSER;
  }
  PageFormat page;
  std::string error;
  if (!PageOfDestination(destination, page, error)) {
    std::cerr << "quillet-render: " << error << "\n";
    return EXIT_NOT_PRINTED;
  }
  const quillet_printer::render::BrowserPrint print =
      quillet_printer::render::PrintWithBrowser(browser, file, page, BROWSER_LIMIT);
  if (print.pdfPath.empty()) {
    std::cerr << "quillet-render: " << print.error << "\n";
    return EXIT_NOT_PRINTED;
  }
  const std::size_t slash = file.find_last_of('/');
  return PrintPdf(print.pdfPath, destination,
                  slash == std::string::npos ? file : file.substr(slash + 1));
}
