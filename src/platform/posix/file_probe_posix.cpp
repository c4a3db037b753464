#include "platform/posix/file_probe_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/posix/file_io.h"
#include "common/posix/unique_fd.h"
#include "common/text_conversion.h"

namespace quillet_core::posix {
namespace {

using quillet_common::WideToUtf8;
using quillet_common::posix::UniqueFd;

// Opens an existing file for reading. O_NONBLOCK keeps a FIFO from blocking the open, O_NOCTTY
// keeps a terminal from becoming ours; directories are refused.
UniqueFd OpenForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return fd;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode))
    fd.reset();
  return fd;
}

}  // namespace

bool PosixFileProbe::CanOpenForReading(std::u16string_view path) {
  // A path holding a 0 code unit would name another file than the one asked about.
  if (path.find(u'\0') != std::u16string_view::npos)
    return false;
  return static_cast<bool>(OpenForReading(WideToUtf8(path)));
}

bool PosixFileProbe::ReadWholeFile(std::string_view utf8Path, std::string& text) {
  UniqueFd fd = OpenForReading(std::string(utf8Path));
  if (!fd)
    return false;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0)
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  text.clear();
  return quillet_common::posix::ReadAll(fd.get(), text);
}

}  // namespace quillet_core::posix
