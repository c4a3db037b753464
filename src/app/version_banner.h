// The version banner: one line naming the module and its file version.
#pragma once

#include <string>

#include "platform/module_info.h"

namespace quillet_core {

class QuilletApp;

// "1.0.0.1" for the components, or "" when there are none.
std::string VersionText(const platform::FileVersion& version);

// Writes "QuilletModule <version>.\n" without the prefix; writes nothing when the executable or
// its version cannot be read.
void PrintVersionBanner(QuilletApp& app);

}  // namespace quillet_core
