#include "platform/win32/file_probe_win32.h"

#include <share.h>

#include <cstdio>
#include <memory>

#include "common/text_conversion.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {

using quillet_common::Utf8ToWide;
namespace {

// Closes a C runtime stream.
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};

}  // namespace

// An existing file opened for reading while others may read and write it. A directory does not
// open this way (it would need backup semantics), so it gives false.
bool Win32FileProbe::CanOpenForReading(std::u16string_view path) {
  if (path.empty() || HasEmbeddedNul(path))
    return false;
  const std::wstring name = ToWide(path);
  UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(file);
}

// Binary mode: the text is JSON, to which a carriage return is whitespace, and a text-mode read
// would cut the file at its first Ctrl-Z.
bool Win32FileProbe::ReadWholeFile(std::string_view utf8Path, std::string& text) {
  if (utf8Path.empty() || utf8Path.find('\0') != std::string_view::npos)
    return false;
  const std::u16string path = Utf8ToWide(utf8Path);
  const std::wstring name = ToWide(path);
  std::unique_ptr<std::FILE, StreamCloser> stream(_wfsopen(name.c_str(), L"rb", _SH_DENYNO));
  if (!stream)
    return false;
  text.clear();
  char buffer[16384];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stream.get());
    text.append(buffer, n);
    if (n < sizeof buffer)
      return std::ferror(stream.get()) == 0;
  }
}

}  // namespace quillet_core::win32
