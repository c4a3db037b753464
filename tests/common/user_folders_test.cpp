#include "common/posix/user_folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillet_test {
namespace {

using quillet_common::posix::ConfigFolder;
using quillet_common::posix::HomeFolder;

// Sets an environment variable (nullopt: unsets it) for the test, and puts it back after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string PasswordHome() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserFoldersTest, HomeComesFromHomeThenThePasswordDatabase) {
  {
    ScopedVariable home("HOME", "/home/someone");
    EXPECT_EQ(HomeFolder(), "/home/someone");
  }
  {
    ScopedVariable home("HOME", "");
    EXPECT_EQ(HomeFolder(), PasswordHome());
  }
  ScopedVariable home("HOME", std::nullopt);
  EXPECT_EQ(HomeFolder(), PasswordHome());
}

TEST(UserFoldersTest, ConfigFolderTakesOnlyAnAbsoluteXdgConfigHome) {
  ScopedVariable home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> xdg;
    std::string folder;
  };
  for (const Case& c :
       {Case{"/xdg/config", "/xdg/config"}, Case{"relative/config", "/home/someone/.config"},
        Case{"", "/home/someone/.config"}, Case{std::nullopt, "/home/someone/.config"}}) {
    ScopedVariable xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(ConfigFolder(), c.folder) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quillet_test
