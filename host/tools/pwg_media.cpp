#include "pwg_media.h"

#include <cups/cups.h>
#include <dlfcn.h>

#include <array>
#include <cctype>
#include <cmath>
#include <string>

namespace quillet_host::convert {

namespace {

using MediaLookup = decltype(&pwgMediaForPWG);

// libcups' three lookups, loaded on first need: most runs name a paper of the tool's own list,
// or none, and loading libcups costs more than the rest of the tool's start.
struct MediaTable {
  MediaLookup byPwgName = nullptr;
  MediaLookup byLegacyName = nullptr;
  MediaLookup byPpdName = nullptr;
};

const MediaTable& Table() {
  static const MediaTable table = [] {
    MediaTable t;
    // Kept loaded for the life of the process, as a linked library would be.
    void* library = ::dlopen("libcups.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
      return t;
    t.byPwgName = reinterpret_cast<MediaLookup>(::dlsym(library, "pwgMediaForPWG"));
    t.byLegacyName = reinterpret_cast<MediaLookup>(::dlsym(library, "pwgMediaForLegacy"));
    t.byPpdName = reinterpret_cast<MediaLookup>(::dlsym(library, "pwgMediaForPPD"));
    return t;
  }();
  return table;
}

// The spellings a name is tried in: libcups compares case-sensitively, and its PWG and legacy
// names are lower case, its PPD names capitalised ("A4", "Letter", "EnvDL").
std::array<std::string, 3> Spellings(std::string_view name) {
  std::string lower(name), capitalised(name), upper(name);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    lower[i] = static_cast<char>(std::tolower(c));
    upper[i] = static_cast<char>(std::toupper(c));
    capitalised[i] = i == 0 ? upper[i] : lower[i];
  }
  return {lower, capitalised, upper};
}

}  // namespace

std::optional<PaperSize> PrintSystemMedia(std::string_view name) {
  // A name that begins with a digit would be read by the PPD lookup as a size in points, which
  // the tool's own size syntax decides instead.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())))
    return std::nullopt;
  const MediaTable& table = Table();
  if (table.byPwgName == nullptr || table.byLegacyName == nullptr || table.byPpdName == nullptr)
    return std::nullopt;
  std::array<std::string, 4> tried = {std::string(name)};
  const auto spellings = Spellings(name);
  std::copy(spellings.begin(), spellings.end(), tried.begin() + 1);
  for (const std::string& spelling : tried) {
    for (MediaLookup lookup : {table.byPwgName, table.byLegacyName, table.byPpdName}) {
      // The table's sizes are in hundredths of a millimetre.
      if (const pwg_media_t* media = lookup(spelling.c_str());
          media != nullptr && media->width > 0 && media->length > 0) {
        return PaperSize{static_cast<std::int32_t>(std::lround(media->width / 10.0)),
                         static_cast<std::int32_t>(std::lround(media->length / 10.0))};
      }
    }
  }
  return std::nullopt;
}

}  // namespace quillet_host::convert
