// The JSON configuration's 21 keys and how each is copied into a settings record: the module
// reads configuration files with it, and the host's tool reads the same files.
#pragma once

#include <string_view>

#include "protocol/module_settings.h"

namespace quillet_protocol {

// Parses `text` as strict JSON and applies every known key of the root object, in the key
// table's order. Text that is not a JSON object applies nothing.
void ApplyConfigJson(ModuleSettings& settings, std::string_view text);

}  // namespace quillet_protocol
