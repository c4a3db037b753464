#include "platform/win32/module_info_win32.h"

#include <vector>

#include "platform/win32/wide_string.h"
#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {

// A path that fills the whole buffer has been cut short: it names another file, so it fails.
bool Win32ModuleInfo::ExecutablePath(std::u16string& path) {
  wchar_t buffer[MODULE_PATH_BUFFER] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MODULE_PATH_BUFFER);
  // The returned length leaves out the terminator, so 259 characters still fit, while 260 means
  // the path was cut.
  if (length == 0 || length >= MODULE_PATH_BUFFER)
    return false;
  path = FromWide(std::wstring_view(buffer, length));
  return true;
}

bool Win32ModuleInfo::ReadFileVersion(platform::FileVersion& version) {
  std::u16string path;
  if (!ExecutablePath(path))
    return false;
  return ReadFileVersionOf(ToWide(path), version);
}

bool ReadFileVersionOf(const std::wstring& path, platform::FileVersion& version) {
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0)
    return false;
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data()))
    return false;
  void* block = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\", &block, &length) || block == nullptr)
    return false;
  version.components.reset();
  // A shorter block still counts as success, with the components left empty. An MS word of
  // 0x00020005 yields 2 and 5.
  if (length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
    version.components = std::array<std::uint16_t, 4>{
        HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
        HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  }
  return true;
}

}  // namespace quillet_core::win32
