// Module info on Windows: the executable's path from GetModuleFileNameW, its file version from
// its own version resource.
#pragma once

#include "platform/module_info.h"

namespace quillet_core::win32 {

// The size of the buffer the executable's path is read into, its terminator included.
inline constexpr unsigned MODULE_PATH_BUFFER = 260;

class Win32ModuleInfo : public platform::ModuleInfo {
 public:
  bool ExecutablePath(std::u16string& path) override;
  bool ReadFileVersion(platform::FileVersion& version) override;
  char16_t PathSeparator() const override { return u'\\'; }
  std::u16string InstallerFileName() const override { return u"install.exe"; }
};

// The version of the file at `path` from the fixed part of its version resource; false when it
// has none or it cannot be read.
bool ReadFileVersionOf(const std::wstring& path, platform::FileVersion& version);

}  // namespace quillet_core::win32
