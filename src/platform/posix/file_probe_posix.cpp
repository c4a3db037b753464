#include "platform/posix/file_probe_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// A symbolic link counts as what it points to: the PDF replaces the link, and must not replace
// the input or a device through it.
platform::OutputPath PosixFileProbe::CheckOutputPath(std::u16string_view output,
                                                     std::u16string_view input) {
  struct stat out {};
  if (::stat(WideToUtf8(output).c_str(), &out) != 0)
    return platform::OutputPath::Usable;  // made new, where the folder lets it be made
  if (!S_ISREG(out.st_mode))
    return platform::OutputPath::NotAFile;
  struct stat in {};
  if (!input.empty() && ::stat(WideToUtf8(input).c_str(), &in) == 0 && in.st_dev == out.st_dev &&
      in.st_ino == out.st_ino) {
    return platform::OutputPath::IsTheInput;
  }
  return platform::OutputPath::Usable;
}

platform::FileRead PosixFileProbe::ReadWholeFile(std::string_view utf8Path, std::size_t maxBytes,
                                                 std::string& text) {
  if (utf8Path.find('\0') != std::string_view::npos)
    return platform::FileRead::CannotOpen;
  if (quillet_common::posix::ReadRegularFile(std::string(utf8Path), text, nullptr, maxBytes))
    return platform::FileRead::Read;
  switch (errno) {
    case EINVAL:
      return platform::FileRead::NotAFile;
    case EFBIG:
      return platform::FileRead::TooLarge;
    default:
      return platform::FileRead::CannotOpen;
  }
}

}  // namespace quillet_core::posix
