#include "convert_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/text_conversion.h"
#include "convert_options.h"
#include "protocol/module_settings.h"

namespace quillet_host::convert {

namespace {

namespace fs = std::filesystem;

// Whether a file can be made in `folder`: tried for real, since permission bits do not tell
// for root or on a read-only file system, and the way the printer's driver makes the PDF: an
// unnamed file, which goes with its descriptor and costs no name to add and remove; a named
// probe file, removed at once, only where the file system has no unnamed files.
bool CanCreateIn(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string probe = folder + "/.quillet-convert-XXXXXX";
    fd = ::mkstemp(probe.data());
    if (fd >= 0)
      ::unlink(probe.c_str());
  }
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  std::string text = ec ? path : full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<Problem> CheckRecordText(std::string_view text, const std::string& what) {
  if (text.find('\0') != std::string_view::npos)
    return Problem{what + " holds a NUL character"};
  // The record holds Unicode text: bytes that are not UTF-8 would reach the module as other
  // characters and name another file. The message shows them as U+FFFD.
  const std::string asUnicode = quillet_common::WideToUtf8(quillet_common::Utf8ToWide(text));
  if (asUnicode != text) {
    return Problem{what + " '" + asUnicode +
                   "' is not valid UTF-8; the module takes only names in UTF-8 (rename the file)"};
  }
  if (quillet_common::Utf8ToWide(text).size() >= quillet_protocol::SETTINGS_STRING_UNITS) {
    return Problem{what + " '" + std::string(text) + "' is longer than " +
                   std::to_string(quillet_protocol::SETTINGS_STRING_UNITS - 1) + " characters"};
  }
  return std::nullopt;
}

std::optional<Problem> CheckInput(const std::string& path) {
  if (auto problem = CheckRecordText(path, "the input path"))
    return problem;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return Problem{"the input file '" + path + "' does not exist"};
  if (!S_ISREG(info.st_mode))
    return Problem{"the input '" + path + "' is not a regular file"};
  if (::access(path.c_str(), R_OK) != 0)
    return Problem{"cannot read the input file '" + path + "'"};
  return std::nullopt;
}

std::optional<Problem> CheckOutputFolder(const std::string& folder) {
  if (!IsDirectory(folder))
    return Problem{"the output folder '" + folder + "' does not exist"};
  if (!CanCreateIn(folder))
    return Problem{"cannot write to the output folder '" + folder + "'"};
  return std::nullopt;
}

std::optional<Problem> CheckOutputFile(const std::string& output, const std::string& input) {
  if (auto problem = CheckRecordText(output, "the output path"))
    return problem;
  const std::string folder = fs::path(output).parent_path().string();
  if (auto problem = CheckOutputFolder(folder.empty() ? "/" : folder))
    return problem;
  struct stat info {};
  if (::stat(output.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      return Problem{"the output '" + output + "' is not a regular file"};
    if (::access(output.c_str(), W_OK) != 0)
      return Problem{"cannot write the output file '" + output + "'"};
    std::error_code ec;
    if (!input.empty() && input != kStdio && fs::equivalent(input, output, ec)) {
      return Problem{"the output file '" + output +
                     "' is the input file; name another one with -o"};
    }
  }
  return std::nullopt;
}

}  // namespace quillet_host::convert
