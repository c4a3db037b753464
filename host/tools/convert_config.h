// quillet-convert --config FILE: the configuration file read with the module's own reader into
// the request the command line then changes, its texts checked as they stand in the file.
#pragma once

#include <optional>
#include <string>

#include "convert_checks.h"
#include "quillet/host.h"

namespace quillet_host::convert {

// What a configuration file sets, applied with the module's own reader: every field of the
// request, each one the file leaves out at the record's default (its printing method included).
struct FromConfig {
  quillet_host::ConversionRequest request;
};

// Reads the file at `path` (absolute) into `config`.
std::optional<Problem> LoadConfig(const std::string& path, FromConfig& config);

}  // namespace quillet_host::convert
