// LoadSettings: opens the SDK's region or makes a private one, fills the module's settings copy
// (from the region or the configuration file), then normalises and validates it.
#pragma once

namespace quillet_impl {

class QuilletApp;

// On failure exactly the load's console lines have been written; the run ends with -2.
bool LoadSettings(QuilletApp& app);

}  // namespace quillet_impl
