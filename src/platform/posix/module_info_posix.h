// Module info on POSIX: the executable from /proc/self/exe, the version fixed by the build.
#pragma once

#include "platform/module_info.h"

namespace quillet_core::posix {

class PosixModuleInfo : public platform::ModuleInfo {
 public:
  bool ExecutablePath(std::u16string& path) override;
  bool ReadFileVersion(platform::FileVersion& version) override;
  char16_t PathSeparator() const override { return u'/'; }
  std::u16string InstallerFileName() const override { return u"install"; }
};

}  // namespace quillet_core::posix
