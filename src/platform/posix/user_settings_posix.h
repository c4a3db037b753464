// The per-user settings store on POSIX: the driver's settings files of the current user, laid
// out as protocol/user_settings_file.h describes.
#pragma once

#include <string>
#include <string_view>

#include "platform/user_settings.h"

namespace quillet_impl::posix {

class PosixUserSettings : public platform::UserSettingsStore {
 public:
  bool EmptyKey(std::u16string_view keyName) override;
};

// The settings file of the key "Software\<name>" for the current user; "" for any other key or
// when the user has no home folder.
std::string UserSettingsFilePath(std::u16string_view keyName);

// The file's text without the key's own "name=value" lines; comments, other lines and every
// subkey stay as they were. `removed` tells whether any value went.
std::string WithoutKeyValues(std::string_view text, bool& removed);

}  // namespace quillet_impl::posix
