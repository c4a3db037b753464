// quillet-convert's options for the steps after the print (document information, passwords and
// permissions, page ranges, PDF/A and the rest) read into the request, each checked before
// anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert_arguments.h"
#include "convert_checks.h"
#include "quillet/host.h"

namespace quillet_host::convert {

// "1-3,5,8-" as {first, last} ranges (last 0: to the end); nullopt for text that is none.
std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> ParsePageRanges(
    const std::string& text);

// "print,copy" (or "none") as the permissions it allows, every other one refused; nullopt for a
// name that is none.
std::optional<quillet_host::Permissions> ParsePermissions(const std::string& text);

// Reads the options into `request`.
std::optional<Problem> ApplyAfterPrintOptions(const Given& g,
                                              quillet_host::ConversionRequest& request);

}  // namespace quillet_host::convert
