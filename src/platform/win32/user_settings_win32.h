// Per-user settings store on Windows: the values of a key under HKEY_CURRENT_USER.
#pragma once

#include "platform/user_settings.h"

namespace quillet_core::win32 {

// The size of the value-name buffer, its terminator included.
inline constexpr unsigned VALUE_NAME_BUFFER = 260;

class Win32UserSettings : public platform::UserSettingsStore {
 public:
  bool EmptyKey(std::u16string_view keyName) override;
};

}  // namespace quillet_core::win32
