// Module info port: the running executable's own path and its file version.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quillet_core::platform {

// What the executable's version resource holds.
struct FileVersion {
  // The four components, most significant first; empty when the fixed version information is
  // shorter than it must be (the banner then prints no number).
  std::optional<std::array<std::uint16_t, 4>> components;
};

class ModuleInfo {
 public:
  virtual ~ModuleInfo() = default;

  // Full path of the running executable; false when it cannot be read.
  virtual bool ExecutablePath(std::u16string& path) = 0;

  // The executable's file version; false when it has no readable version information.
  virtual bool ReadFileVersion(FileVersion& version) = 0;

  // The platform's path separator ('\\' on Windows, '/' on POSIX).
  virtual char16_t PathSeparator() const = 0;

  // File name of the printer driver's installer program ("install.exe" on Windows).
  virtual std::u16string InstallerFileName() const = 0;
};

}  // namespace quillet_core::platform
