// The media names of the print system: every name that a CUPS queue takes as its media (the PWG
// self-describing names, the older IPP names and the PPD names), looked up in libcups' table.
#pragma once

#include <optional>
#include <string_view>

#include "page_options.h"

namespace quillet_host::convert {

// The size of the media `name` names in libcups' table ("iso_a7_74x105mm", "iso-b3", "A10",
// "EnvDL", "na_number-10_4.125x9.5in"; any case), in tenths of a millimetre; nothing when libcups
// knows no such name, or cannot be loaded.
std::optional<PaperSize> PrintSystemMedia(std::string_view name);

}  // namespace quillet_host::convert
