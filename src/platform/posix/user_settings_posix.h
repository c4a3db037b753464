// The per-user settings store on POSIX: the driver's settings file of the current user.
#pragma once

#include "platform/user_settings.h"

namespace quillet_impl::posix {

class PosixUserSettings : public platform::UserSettingsStore {
 public:
  bool EmptyKey(std::u16string_view keyName) override;
};

}  // namespace quillet_impl::posix
