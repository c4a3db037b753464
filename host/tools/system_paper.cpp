#include "system_paper.h"

#include <langinfo.h>
#include <locale.h>
#include <paper.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace quillet_host::convert {

namespace {

// The value of an environment variable, empty when unset.
std::string_view Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// A paper name as libpaper spells it: ParsePaper's names and the print system's, else
// libpaper's own table (in points).
std::optional<PaperSize> SizeOfName(const std::string& name) {
  if (auto size = ParsePaper(name))
    return size;
  if (const paper* info = paperinfo(name.c_str())) {
    const double tenthsPerPoint = 254.0 / 72.0;
    const auto width = static_cast<std::int32_t>(std::lround(paperpswidth(info) * tenthsPerPoint));
    const auto height =
        static_cast<std::int32_t>(std::lround(paperpsheight(info) * tenthsPerPoint));
    if (width > 0 && height > 0)
      return PaperSize{width, height};
  }
  return std::nullopt;
}

// libpaper's paper, when something is configured: with neither its variable nor its paper file
// it answers with its built-in default, which is no statement about this machine.
std::optional<SystemPaper> FromLibpaper() {
  // libpaper takes an empty PAPERSIZE for the paper's name; for everyone else it is unset.
  // (The command line is read before any thread starts.)
  if (std::getenv("PAPERSIZE") != nullptr && Environment("PAPERSIZE").empty())
    ::unsetenv("PAPERSIZE");
  if (paperinit() != 0)
    return std::nullopt;
  std::optional<SystemPaper> found;
  const std::string file = systempapersizefile() == nullptr ? "" : systempapersizefile();
  const bool fromVariable = !Environment("PAPERSIZE").empty();
  if (fromVariable || (!file.empty() && ::access(file.c_str(), R_OK) == 0)) {
    if (char* name = systempapername()) {
      if (auto size = SizeOfName(name))
        found = SystemPaper{*size, name, fromVariable ? "PAPERSIZE" : file};
      std::free(name);
    }
  }
  paperdone();
  return found;
}

// The locale's paper: the first of LC_ALL, LC_PAPER and LANG that is set names it.
std::optional<SystemPaper> FromLocale() {
  std::string_view name;
  for (const char* variable : {"LC_ALL", "LC_PAPER", "LANG"}) {
    name = Environment(variable);
    if (!name.empty())
      break;
  }
  if (name.empty() || name == "C" || name == "POSIX" || name.starts_with("C."))
    return std::nullopt;
  const locale_t locale = ::newlocale(LC_PAPER_MASK, std::string(name).c_str(), nullptr);
  if (locale == nullptr)
    return std::nullopt;
  // glibc hands these two numbers (millimetres) out in the pointer itself.
  const auto millimetres = [locale](nl_item item) {
    return static_cast<std::int32_t>(
        reinterpret_cast<std::intptr_t>(::nl_langinfo_l(item, locale)));
  };
  const std::int32_t width = millimetres(_NL_PAPER_WIDTH);
  const std::int32_t height = millimetres(_NL_PAPER_HEIGHT);
  ::freelocale(locale);
  if (width <= 0 || height <= 0 || width > 10000 || height > 10000)
    return std::nullopt;
  // The locale holds whole millimetres: a paper of the list within one is that paper.
  const PaperSize size{width * 10, height * 10};
  const std::string source = "the locale " + std::string(name);
  if (auto named = NamedPaperNear(size, 10))
    return SystemPaper{named->size, named->name, source};
  return SystemPaper{size, std::to_string(width) + "x" + std::to_string(height) + "mm", source};
}

}  // namespace

std::optional<SystemPaper> SystemPaperSize() {
  if (auto paper = FromLibpaper())
    return paper;
  return FromLocale();
}

}  // namespace quillet_host::convert
