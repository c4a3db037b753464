// Emptying a key of the current user's registry, against the real registry.
#include "platform/win32/user_settings_win32.h"

#include <gtest/gtest.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/windows_api.h"
#include "win32_child.h"

namespace quillet_test::win32 {
namespace {

using quillet_core::win32::UniqueKey;
using quillet_core::win32::Win32UserSettings;

// wchar_t is 16 bits wide on Windows, so each unit carries over unchanged. Passing the size, not
// just the pointer, keeps the copy independent of a terminator.
std::u16string U16(const std::wstring& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

// A key of its own under HKCU\Software, removed with everything in it afterwards.
class UserSettingsWin32Test : public testing::Test {
 protected:
  // The handle stays open for the whole test, so the counts below are read through it while
  // EmptyKey is given the path.
  void SetUp() override {
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, key.out(), nullptr),
              ERROR_SUCCESS);
  }
  // Runs before the fixture's members are destroyed, so `key` is still open here; Windows drops a
  // deleted key for good once its last handle is closed.
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, keyName.c_str()); }

  void SetValue(const std::wstring& name, const std::wstring& data) {
    // The registry takes the data size in bytes with the terminator included: "A4" is 3 units, so
    // 6 bytes.
    ASSERT_EQ(::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  DWORD ValueCount() {
    DWORD values = 0;
    ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                       nullptr, nullptr, nullptr, nullptr);
    return values;
  }

  DWORD SubkeyCount() {
    DWORD subkeys = 0;
    ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    return subkeys;
  }

  const std::wstring keyName = L"Software\\" + UniqueName(L"Quillet Test Printer ");
  UniqueKey key;
  Win32UserSettings settings;
};

TEST_F(UserSettingsWin32Test, DeletesEveryValueAndKeepsSubkeysAndTheKey) {
  // An empty name addresses the key's default value, which is counted like the named ones.
  SetValue(L"", L"default value");
  SetValue(L"Paper", L"A4");
  SetValue(L"Quality", L"600");
  UniqueKey subkey;
  ASSERT_EQ(::RegCreateKeyExW(key.get(), L"Profiles", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              subkey.out(), nullptr),
            ERROR_SUCCESS);
  // Shows that the query works and the three values are there, so the 0 after the call can only
  // mean they were deleted.
  ASSERT_EQ(ValueCount(), 3u);

  EXPECT_TRUE(settings.EmptyKey(U16(keyName)));
  EXPECT_EQ(ValueCount(), 0u);
  // A query on a deleted key fails and would leave the count at 0, so the 1 also shows that the
  // key itself is still there.
  EXPECT_EQ(SubkeyCount(), 1u);
}

TEST_F(UserSettingsWin32Test, AnEmptyKeyIsEmptiedSuccessfully) {
  // SetUp creates the key without values, so having nothing to delete must count as success.
  EXPECT_TRUE(settings.EmptyKey(U16(keyName)));
}

TEST_F(UserSettingsWin32Test, AMissingKeyFails) {
  EXPECT_FALSE(settings.EmptyKey(U16(keyName + L"\\Missing")));
  // RegOpenKeyExW opens the parent key itself when the subkey name is empty, so an empty path has
  // to be refused or it would stand for the root of the user's registry.
  EXPECT_FALSE(settings.EmptyKey(u""));
}

// A name of 260 characters does not fit the 260-unit buffer with its terminator: the first read
// fails and nothing is deleted, yet the key counts as emptied.
TEST_F(UserSettingsWin32Test, AValueNameTooLongForTheBufferEndsTheEmptying) {
  SetValue(std::wstring(260, L'n'), L"x");
  ASSERT_EQ(ValueCount(), 1u);
  EXPECT_TRUE(settings.EmptyKey(U16(keyName)));
  EXPECT_EQ(ValueCount(), 1u);
}

}  // namespace
}  // namespace quillet_test::win32
