#include "protocol/user_settings_file.h"

#include "common/text_conversion.h"

namespace quillet_protocol {
namespace {

constexpr std::u16string_view kKeyPrefix = u"Software\\";

}  // namespace

// Maps "Software\<name>" to quillet/<name>.conf.
std::string UserSettingsFileName(std::u16string_view keyName) {
  if (!keyName.starts_with(kKeyPrefix) || keyName.size() == kKeyPrefix.size())
    return {};
  std::string name = quillet_common::WideToUtf8(keyName.substr(kKeyPrefix.size()));
  for (char& c : name) {
    if (c == '/')
      c = '_';
  }
  return "quillet/" + name + ".conf";
}

// Drops the value lines that come before the first subkey.
std::string WithoutKeyValues(std::string_view text, bool& removed) {
  removed = false;
  std::string kept;
  kept.reserve(text.size());
  bool inSubkey = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The length takes in the newline, so kept lines are copied with their endings; a last line
    // without one runs to the end of the text.
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, length);
    text.remove_prefix(length);
    if (line.starts_with('['))
      inSubkey = true;
    // Once a subkey has opened, inSubkey stays true and every later line is kept, even one with
    // '='.
    const bool isValue =
        !inSubkey && !line.starts_with('#') && line.find('=') != std::string_view::npos;
    if (isValue) {
      removed = true;
      continue;
    }
    kept += line;
  }
  return kept;
}

}  // namespace quillet_protocol
