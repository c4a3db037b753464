#include "platform/posix/module_info_posix.h"

#include "common/posix/executable_path.h"
#include "common/text_conversion.h"
#include "version.h"

namespace quillet_core::posix {

using quillet_common::Utf8ToWide;

bool PosixModuleInfo::ExecutablePath(std::u16string& path) {
  const std::string executable = quillet_common::posix::ExecutablePath();
  // On failure `path` keeps the caller's value.
  if (executable.empty())
    return false;
  path = Utf8ToWide(executable);
  return true;
}

bool PosixModuleInfo::ReadFileVersion(platform::FileVersion& version) {
  version.components = std::array<std::uint16_t, 4>{QUILLET_VERSION_MAJOR, QUILLET_VERSION_MINOR,
                                                    QUILLET_VERSION_PATCH, QUILLET_VERSION_TWEAK};
  return true;
}

}  // namespace quillet_core::posix
