// The office suite's kept profiles: one run at a time each, in the user's own cache folder, and
// none where that folder is not what it should be.
#include "common/posix/kept_office_profile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scoped_env.h"

namespace quillet_test {
namespace {

using quillet_common::posix::KEPT_OFFICE_PROFILES;
using quillet_common::posix::KeptOfficeProfile;

class KeptOfficeProfileTest : public testing::Test {
 protected:
  KeptOfficeProfileTest() : cache_("XDG_CACHE_HOME", cache_dir_.path()) {}
  std::string Profile(int n) const {
    return cache_dir_.path() + "/quillet/office-profiles/" + std::to_string(n);
  }

  TempDir cache_dir_;
  ScopedEnv cache_;
};

TEST_F(KeptOfficeProfileTest, EachHeldProfileIsAnotherAndAFreedOneIsTakenAgain) {
  std::vector<KeptOfficeProfile> held;
  for (int n = 1; n <= KEPT_OFFICE_PROFILES; ++n) {
    held.push_back(KeptOfficeProfile::Take());
    EXPECT_EQ(held.back().path(), Profile(n));
  }
  for (const std::string& folder : {cache_dir_.path() + "/quillet", Profile(1)})
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all)
        << folder;
  EXPECT_EQ(KeptOfficeProfile::Take().path(), "") << "every profile is held";
  held[1] = KeptOfficeProfile();
  EXPECT_EQ(KeptOfficeProfile::Take().path(), Profile(2));
}

TEST_F(KeptOfficeProfileTest, DiscardEmptiesTheProfileAndKeepsItsFolder) {
  KeptOfficeProfile kept = KeptOfficeProfile::Take();
  ASSERT_EQ(kept.path(), Profile(1));
  std::filesystem::create_directories(kept.path() + "/user/config");
  std::ofstream(kept.path() + "/user/registrymodifications.xcu") << "<x/>";
  kept.Discard();
  EXPECT_TRUE(std::filesystem::is_directory(kept.path()));
  EXPECT_TRUE(std::filesystem::is_empty(kept.path()));
}

// A link where a folder of ours should be is never followed, nor a folder others may write used.
TEST_F(KeptOfficeProfileTest, NoProfileWhereTheFoldersAreNotOursAlone) {
  TempDir elsewhere;
  std::filesystem::create_symlink(elsewhere.path(), cache_dir_.path() + "/quillet");
  EXPECT_EQ(KeptOfficeProfile::Take().path(), "");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  std::filesystem::remove(cache_dir_.path() + "/quillet");
  std::filesystem::create_directories(Profile(1));
  ASSERT_EQ(::chmod((cache_dir_.path() + "/quillet/office-profiles").c_str(), 0770), 0);
  EXPECT_EQ(KeptOfficeProfile::Take().path(), "");
  ASSERT_EQ(::chmod((cache_dir_.path() + "/quillet/office-profiles").c_str(), 0700), 0);

  // A profile that is a link is passed over for the next one.
  std::filesystem::remove(Profile(1));
  std::filesystem::create_symlink(elsewhere.path(), Profile(1));
  EXPECT_EQ(KeptOfficeProfile::Take().path(), Profile(2));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace quillet_test
