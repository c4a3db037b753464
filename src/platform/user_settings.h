// Per-user settings store port: the current user's values kept under a named key.
#pragma once

#include <string_view>

namespace quillet_core::platform {

class UserSettingsStore {
 public:
  virtual ~UserSettingsStore() = default;

  // Deletes every value under `keyName` (subkeys and the key itself stay); false when the key
  // cannot be opened. A value that cannot be deleted ends the emptying.
  virtual bool EmptyKey(std::u16string_view keyName) = 0;
};

}  // namespace quillet_core::platform
