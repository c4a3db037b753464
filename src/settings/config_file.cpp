#include "settings/config_file.h"

#include <string>

#include "app/report.h"
#include "common/text_conversion.h"
#include "platform/console.h"
#include "platform/file_probe.h"
#include "protocol/config_json.h"

namespace quillet_core {

using quillet_common::Utf8ToWide;
using quillet_protocol::ApplyConfigJson;
using quillet_protocol::ModuleSettings;

bool LoadConfigFile(ModuleSettings& settings, std::string_view utf8Path, platform::Console& console,
                    platform::FileProbe& files) {
  std::string text;
  const platform::FileRead read = files.ReadWholeFile(utf8Path, MAX_CONFIG_FILE_BYTES, text);
  if (read != platform::FileRead::Read) {
    console.Write("Error: Failed to open config file " + std::string(utf8Path) + "\n");
    // A FIFO, a device or a huge file would hang the run or exhaust its memory; say which.
    if (read == platform::FileRead::NotAFile)
      Report(console, "Error: The config file '%s' is not a regular file.\n", Utf8ToWide(utf8Path));
    else if (read == platform::FileRead::TooLarge)
      Report(console, "Error: The config file '%s' is larger than 1 MiB.\n", Utf8ToWide(utf8Path));
    return false;
  }
  if (text.empty()) {
    console.Write("Error: Failed to load config file " + std::string(utf8Path) + "\n");
    return false;
  }
  ApplyConfigJson(settings, text);
  return true;
}

}  // namespace quillet_core
