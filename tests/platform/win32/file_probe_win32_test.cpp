// Probing and reading files through the real file system.
#include "platform/win32/file_probe_win32.h"

#include <gtest/gtest.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/windows_api.h"
#include "win32_child.h"

namespace quillet_test::win32 {
namespace {

using quillet_core::win32::UniqueHandle;
using quillet_core::win32::Win32FileProbe;

std::u16string U16(const std::wstring& text) {
  // Both character types have 16 bits on Windows. Passing the size keeps null characters inside
  // the text.
  return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

std::string Utf8(const std::wstring& text) {
  // The first call only measures. As the length is given explicitly, no terminating null is
  // counted and the result has exactly the needed size.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

class FileProbeWin32Test : public testing::Test {
 protected:
  TempFolder folder;
  Win32FileProbe probe;
};

TEST_F(FileProbeWin32Test, OnlyExistingFilesThatOpenForReadingCount) {
  const std::wstring file = folder.Write(L"input.txt", "text");
  const std::wstring readOnly = folder.Write(L"read-only.txt", "text");
  // This attribute bars writing, not reading. It is reset at the end because Windows refuses to
  // delete a read-only file.
  ASSERT_TRUE(::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(probe.CanOpenForReading(U16(file)));
  EXPECT_TRUE(probe.CanOpenForReading(U16(readOnly)));
  EXPECT_FALSE(probe.CanOpenForReading(U16(folder.path() + L"\\missing.txt")));
  EXPECT_FALSE(probe.CanOpenForReading(U16(folder.path())));
  EXPECT_FALSE(probe.CanOpenForReading(u""));
  // Handed on as a C string, this path would end at the null and name the existing input.txt, so
  // it has to be refused.
  EXPECT_FALSE(probe.CanOpenForReading(U16(file) + std::u16string(1, u'\0') + u"x"));
  ::SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileProbeWin32Test, AFileSharedForReadingCountsButOneLockedAgainstReadersDoesNot) {
  const std::wstring file = folder.Write(L"shared.txt", "text");
  {
    // The open writer shares reading only, so the probe succeeds only if its own open in turn
    // allows others to write.
    UniqueHandle writer(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer);
    EXPECT_TRUE(probe.CanOpenForReading(U16(file)));
  }
  // The writer had to be closed by the block above: an open that shares nothing fails while
  // another such handle exists.
  UniqueHandle exclusive(
      ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(probe.CanOpenForReading(U16(file)));
}

TEST_F(FileProbeWin32Test, ReadsWholeFilesByTheirUtf8PathWithoutChangingAByte) {
  // The length is given because the text holds a null: 15 bytes before it, the null and 3 after
  // make 19. Reading in text mode would turn CR LF into LF and could stop at the 0x1a byte.
  const std::string content = std::string("{\"a\":\r\n1}\x1a tail\0end", 19);
  const std::wstring file = folder.Write(L"caf\u00e9 \u20ac.json", content);
  std::string text;
  ASSERT_TRUE(probe.ReadWholeFile(Utf8(file), text));
  EXPECT_EQ(text, content);

  const std::wstring empty = folder.Write(L"empty.json", "");
  // The string still holds the earlier content here, so the check for "" shows that a read
  // replaces it.
  EXPECT_TRUE(probe.ReadWholeFile(Utf8(empty), text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(probe.ReadWholeFile(Utf8(folder.path() + L"\\missing.json"), text));
  EXPECT_FALSE(probe.ReadWholeFile("", text));
}

}  // namespace
}  // namespace quillet_test::win32
