/*
 * Checks which source supplies the home folder and the configuration folder, by overriding HOME
 * and XDG_CONFIG_HOME for one scope at a time.
 */
#include "common/posix/user_folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "support/scoped_env.h"

#include <optional>
#include <string>

namespace quillet_test {
namespace {

using quillet_common::posix::ConfigFolder;
using quillet_common::posix::HomeFolder;

// Asks the system directly for the expected value. A user without an entry gives an empty string,
// and HomeFolder is then expected to be empty as well.
std::string PasswordHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserFoldersTest, HomeComesFromHomeThenThePasswordDatabase) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(HomeFolder(), "/home/someone");
  }
  {
    // An empty HOME counts as unset, not as a folder with an empty name.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(HomeFolder(), PasswordHome());
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(HomeFolder(), PasswordHome());
}

TEST(UserFoldersTest, ConfigFolderTakesOnlyAnAbsoluteXdgConfigHome) {
  // Fixes the fallback for the whole test, so a rejected value must lead to this home's .config.
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> xdg;
    std::string folder;
  };
  for (const Case& c :
       {Case{"/xdg/config", "/xdg/config"}, Case{"relative/config", "/home/someone/.config"},
        Case{"", "/home/someone/.config"}, Case{std::nullopt, "/home/someone/.config"}}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(ConfigFolder(), c.folder) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quillet_test
