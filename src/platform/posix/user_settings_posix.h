// The per-user settings store on POSIX: the driver's settings files of the current user, laid
// out as protocol/user_settings_file.h describes.
#pragma once

#include <string>
#include <string_view>

#include "platform/user_settings.h"
#include "protocol/user_settings_file.h"

namespace quillet_core::posix {

class PosixUserSettings : public platform::UserSettingsStore {
 public:
  bool EmptyKey(std::u16string_view keyName) override;
};

// The settings file of the key "Software\<name>" for the current user; "" for any other key or
// when the user has no home folder.
std::string UserSettingsFilePath(std::u16string_view keyName);

using quillet_protocol::WithoutKeyValues;

}  // namespace quillet_core::posix
