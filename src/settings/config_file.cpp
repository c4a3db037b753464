#include "settings/config_file.h"

#include <string>

#include "platform/console.h"
#include "platform/file_probe.h"
#include "protocol/config_json.h"

namespace quillet_core {

using quillet_protocol::ApplyConfigJson;
using quillet_protocol::ModuleSettings;

bool LoadConfigFile(ModuleSettings& settings, std::string_view utf8Path, platform::Console& console,
                    platform::FileProbe& files) {
  std::string text;
  if (!files.ReadWholeFile(utf8Path, text)) {
    console.Write("Error: Failed to open config file " + std::string(utf8Path) + "\n");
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
