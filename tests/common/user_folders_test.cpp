#include "common/posix/user_folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "support/scoped_env.h"

#include <optional>
#include <string>
#include <tuple>

namespace quillet_test {
namespace {

using quillet_common::posix::CacheFolder;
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

TEST(UserFoldersTest, ConfigAndCacheFoldersTakeOnlyAnAbsoluteXdgFolder) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> xdg;
    std::string folder;  // under the home folder when it is relative
  };
  for (const auto& [variable, fallback, find] :
       {std::tuple{"XDG_CONFIG_HOME", ".config", &ConfigFolder},
        std::tuple{"XDG_CACHE_HOME", ".cache", &CacheFolder}}) {
    const std::string inHome = std::string("/home/someone/") + fallback;
    for (const Case& c : {Case{"/xdg/here", "/xdg/here"}, Case{"relative/here", inHome},
                          Case{"", inHome}, Case{std::nullopt, inHome}}) {
      ScopedEnv xdg(variable, c.xdg);
      EXPECT_EQ(find(), c.folder) << variable << "=" << c.xdg.value_or("(unset)");
    }
  }
}

}  // namespace
}  // namespace quillet_test
