// Feeds a queue's PPD and a job's options to the text filter's sheet and margins, and checks
// that whatever sizes they name, an accepted sheet is one a PDF can have and leaves the text at
// least half of each side.
//
// Input: the job's options up to the first '\n' (as CUPS hands them to a filter, "name=value"
// words), then the PPD's text.
#include <cups/cups.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/posix/unique_fd.h"
#include "filter/page_geometry.h"

namespace {

using quillet_printer::PageGeometry;

// Aborts, so that libFuzzer records the input, when `holds` is false.
void Check(bool holds) {
  if (!holds)
    std::abort();
}

// A file that holds the PPD's text, and its path.
quillet_common::posix::UniqueFd PpdWith(std::string_view text) {
  quillet_common::posix::UniqueFd fd(memfd_create("ppd", MFD_CLOEXEC));
  Check(static_cast<bool>(fd));
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd.get(), text.data() + at, text.size() - at);
    Check(n > 0);
    at += static_cast<std::size_t>(n);
  }
  return fd;
}

// The largest side a sheet may have, in points.
constexpr double MAX_SIDE = 14400.0;
// Rounding that the proportional cut of the margins may leave.
constexpr double SLACK = 1e-9;

void CheckSheet(const PageGeometry& g) {
  Check(std::isfinite(g.width) && std::isfinite(g.height));
  Check(g.width >= 1 && g.height >= 1 && g.width <= MAX_SIDE && g.height <= MAX_SIDE);
  for (const double margin : {g.left, g.right, g.top, g.bottom})
    Check(std::isfinite(margin) && margin >= 0);
  Check(g.left + g.right <= g.width / 2 + SLACK && g.top + g.bottom <= g.height / 2 + SLACK);
  Check(g.textWidth() > 0 && g.textHeight() > 0);
}

}  // namespace

// libcups's PPD reader loses a few of its own strings on some malformed PPDs (inside _ppdOpen,
// which hands back nothing to free); that is no leak of the filter's, which closes every PPD it
// gets. LeakSanitizer asks for this function itself.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_ppdOpen\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string optionText(input.substr(0, end));
  if (optionText.find('\0') != std::string::npos)
    return 0;  // CUPS hands a filter its options as a C string
  const std::string_view ppdText = end == std::string_view::npos ? "" : input.substr(end + 1);

  cups_option_t* options = nullptr;
  const int count = cupsParseOptions(optionText.c_str(), 0, &options);
  const quillet_common::posix::UniqueFd ppd = PpdWith(ppdText);
  const std::string ppdPath = "/proc/self/fd/" + std::to_string(ppd.get());

  for (const char* path : {ppdPath.c_str(), static_cast<const char*>(nullptr)}) {
    PageGeometry geometry;
    std::string error;
    if (quillet_printer::JobPageGeometry(path, count, options, geometry, error))
      CheckSheet(geometry);
    else
      Check(!error.empty());
  }
  cupsFreeOptions(count, options);
  return 0;
}
