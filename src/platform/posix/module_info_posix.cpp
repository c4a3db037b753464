#include "platform/posix/module_info_posix.h"

#include <unistd.h>

#include <climits>

#include "common/text_conversion.h"
#include "version.h"

namespace quillet_impl::posix {

bool PosixModuleInfo::ExecutablePath(std::u16string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
    return false;
  path = Utf8ToWide(std::string_view(buffer, static_cast<std::size_t>(n)));
  return true;
}

bool PosixModuleInfo::ReadFileVersion(platform::FileVersion& version) {
  version.components = std::array<std::uint16_t, 4>{QUILLET_VERSION_MAJOR, QUILLET_VERSION_MINOR,
                                                    QUILLET_VERSION_PATCH, QUILLET_VERSION_TWEAK};
  return true;
}

}  // namespace quillet_impl::posix
