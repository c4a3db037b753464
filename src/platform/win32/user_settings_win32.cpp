#include "platform/win32/user_settings_win32.h"

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {

// Deletes the value at index 0 until there is none; a value that will not go ends the loop,
// since it would be read at index 0 again and again.
bool Win32UserSettings::EmptyKey(std::u16string_view keyName) {
  if (keyName.empty() || HasEmbeddedNul(keyName))
    return false;
  const std::wstring name = ToWide(keyName);
  UniqueKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_ALL_ACCESS, key.out()) !=
      ERROR_SUCCESS) {
    return false;
  }
  for (;;) {
    wchar_t valueName[VALUE_NAME_BUFFER] = {};
    DWORD length = VALUE_NAME_BUFFER;
    if (::RegEnumValueW(key.get(), 0, valueName, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    if (::RegDeleteValueW(key.get(), valueName) != ERROR_SUCCESS)
      break;
  }
  return true;
}

}  // namespace quillet_core::win32
