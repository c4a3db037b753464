// The machine's paper, for a run that names none: what libpaper says (its PAPERSIZE variable, or
// the paper file: PAPERCONF, else /etc/papersize), else the paper of the locale (LC_PAPER).
#pragma once

#include <optional>
#include <string>

#include "page_options.h"

namespace quillet_host::convert {

struct SystemPaper {
  PaperSize size;
  std::string name;    // as the source gives it ("a4", "210x297mm" for a locale)
  std::string source;  // "/etc/papersize", "PAPERSIZE", "the locale de_DE.UTF-8"
};

// Nothing when neither libpaper nor the locale says anything (a C or POSIX locale says nothing:
// the printer's own paper applies), or what they say names no paper ParsePaper knows.
std::optional<SystemPaper> SystemPaperSize();

}  // namespace quillet_host::convert
