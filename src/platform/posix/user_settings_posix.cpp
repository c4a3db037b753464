#include "platform/posix/user_settings_posix.h"

namespace quillet_impl::posix {

// Placeholder until the driver's settings file lands: there is no key to empty.
bool PosixUserSettings::EmptyKey(std::u16string_view) { return false; }

}  // namespace quillet_impl::posix
