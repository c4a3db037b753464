// The settings record the module reads, built from a conversion request.
#pragma once

#include <string>

#include "protocol/module_settings.h"
#include "quillet/host.h"

namespace quillet_host::detail {

// Fills `record` from `request`, paths made absolute. False, with `error` set, when a text
// cannot go into the record unchanged (longer than a field holds, not UTF-8, a 0 byte in it):
// a cut path would name another file.
bool BuildRecord(const ConversionRequest& request, quillet_protocol::ModuleSettings& record,
                 std::string& error);

}  // namespace quillet_host::detail
