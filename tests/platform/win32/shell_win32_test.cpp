// Extensions, the print command registered for a file type (a handler the test registers under
// HKEY_CLASSES_ROOT), and the hidden launch of that verb.
#include "platform/win32/shell_win32.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/win32/windows_api.h"
#include "win32_child.h"

namespace quillet_test::win32 {
namespace {

using quillet_core::win32::Win32Shell;

std::u16string U16(const std::wstring& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

struct ExtensionCase {
  const char* what;
  std::u16string path;
  std::u16string extension;
};

void PrintTo(const ExtensionCase& c, std::ostream* os) {
  *os << c.what;
}

class FindExtensionTest : public testing::TestWithParam<ExtensionCase> {};

TEST_P(FindExtensionTest, IsThePartOfTheFileNameFromItsLastDot) {
  Win32Shell shell;
  EXPECT_EQ(shell.FindExtension(GetParam().path), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindExtensionTest,
    testing::Values(ExtensionCase{"simple", u"C:\\docs\\report.docx", u".docx"},
                    ExtensionCase{"last_dot", u"C:\\docs\\archive.tar.gz", u".gz"},
                    ExtensionCase{"capitals", u"C:\\NOTES.TXT", u".TXT"},
                    ExtensionCase{"none", u"C:\\docs\\README", u""},
                    ExtensionCase{"dot_in_folder_only", u"C:\\v1.2\\README", u""},
                    ExtensionCase{"empty", u"", u""}));

// A file type of the test's own, whose "print" verb runs the helper to create a marker file
// next to the printed one. Wine reads associations from HKEY_CLASSES_ROOT only.
class PrintVerbTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::wstring helper = BuiltProgram(L"win32_test_helper.exe");
    const std::wstring command = L"\"" + helper + L"\" touch \"%1.printed\"";
    ASSERT_TRUE(SetDefault(extension, progId));
    ASSERT_TRUE(SetDefault(progId + L"\\shell\\print\\command", command));
  }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, extension.c_str());
    ::RegDeleteKeyW(HKEY_CLASSES_ROOT, extension.c_str());
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, progId.c_str());
    ::RegDeleteKeyW(HKEY_CLASSES_ROOT, progId.c_str());
  }

  static bool SetDefault(const std::wstring& key, const std::wstring& value) {
    return ::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }

  const std::wstring extension = L".qt" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring progId = L"QuilletTest.Document" + std::to_wstring(::GetCurrentProcessId());
  Win32Shell shell;
  TempFolder folder;
};

TEST_F(PrintVerbTest, TheRegisteredCommandIsFoundAndAnUnknownTypeHasNone) {
  const std::u16string command = shell.AssociatedCommand(U16(extension), u"print");
  EXPECT_NE(command.find(u"win32_test_helper.exe"), std::u16string::npos);
  EXPECT_NE(command.find(u"touch"), std::u16string::npos);
  EXPECT_EQ(shell.AssociatedCommand(u".quillet-unregistered", u"print"), u"");
  EXPECT_EQ(shell.AssociatedCommand(u"", u"print"), u"");
}

TEST_F(PrintVerbTest, ThePrintVerbRunsTheRegisteredCommandOnTheFile) {
  const std::wstring document = folder.Write(L"document" + extension, "content");
  ASSERT_TRUE(shell.ExecuteVerbHidden(U16(document), u"print"));
  // The launch is not waited for; the marker shows that the handler ran on this file.
  const std::wstring marker = document + L".printed";
  for (int i = 0; i < 300 && ::GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    ::Sleep(100);
  EXPECT_NE(::GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(PrintVerbTest, AFileTypeWithoutThatVerbCannotBeStarted) {
  const std::wstring document = folder.Write(L"document.quillet-unregistered", "content");
  EXPECT_FALSE(shell.ExecuteVerbHidden(U16(document), u"print"));
}

}  // namespace
}  // namespace quillet_test::win32
