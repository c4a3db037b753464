#include "platform/win32/file_probe_win32.h"

#include "common/text_conversion.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {

using quillet_common::Utf8ToWide;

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

namespace {

// The file or folder at `path`, opened for its attributes only, whatever others do with it.
UniqueHandle OpenForAttributes(std::u16string_view path) {
  const std::wstring name = ToWide(path);
  return UniqueHandle(::CreateFileW(name.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

platform::OutputPath Win32FileProbe::CheckOutputPath(std::u16string_view output,
                                                     std::u16string_view input) {
  if (output.empty() || HasEmbeddedNul(output))
    return platform::OutputPath::Usable;
  const UniqueHandle out = OpenForAttributes(output);
  BY_HANDLE_FILE_INFORMATION outInfo{};
  if (!out || !::GetFileInformationByHandle(out.get(), &outInfo)) {
    // A device opens but has no file information; a missing file does not open.
    return out ? platform::OutputPath::NotAFile : platform::OutputPath::Usable;
  }
  if (::GetFileType(out.get()) != FILE_TYPE_DISK ||
      (outInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return platform::OutputPath::NotAFile;
  }
  if (input.empty() || HasEmbeddedNul(input))
    return platform::OutputPath::Usable;
  const UniqueHandle in = OpenForAttributes(input);
  BY_HANDLE_FILE_INFORMATION inInfo{};
  if (in && ::GetFileInformationByHandle(in.get(), &inInfo) &&
      inInfo.dwVolumeSerialNumber == outInfo.dwVolumeSerialNumber &&
      inInfo.nFileIndexHigh == outInfo.nFileIndexHigh &&
      inInfo.nFileIndexLow == outInfo.nFileIndexLow) {
    return platform::OutputPath::IsTheInput;
  }
  return platform::OutputPath::Usable;
}

// Read as bytes: the text is JSON, to which a carriage return is whitespace, and a text-mode read
// would cut the file at its first Ctrl-Z. Only a disk file is read (never a pipe, console or
// device), and never more than `maxBytes` of it, even when it grows meanwhile.
platform::FileRead Win32FileProbe::ReadWholeFile(std::string_view utf8Path, std::size_t maxBytes,
                                                 std::string& text) {
  if (utf8Path.empty() || utf8Path.find('\0') != std::string_view::npos)
    return platform::FileRead::CannotOpen;
  const std::wstring name = ToWide(Utf8ToWide(utf8Path));
  UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return platform::FileRead::CannotOpen;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return platform::FileRead::NotAFile;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size))
    return platform::FileRead::CannotOpen;
  if (static_cast<unsigned long long>(size.QuadPart) > maxBytes)
    return platform::FileRead::TooLarge;
  text.clear();
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      return platform::FileRead::CannotOpen;
    if (got == 0)
      return platform::FileRead::Read;
    if (got > maxBytes - text.size()) {
      text.clear();
      return platform::FileRead::TooLarge;
    }
    text.append(buffer, got);
  }
}

}  // namespace quillet_core::win32
