// Folders kept between runs: one holder at a time each, and none where the row's folders are
// not what they should be.
#include "common/posix/kept_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_common::posix::KeptFolder;

constexpr int kCount = 3;

// A row <base>/app/kept of kCount folders, in a base folder of the test's own.
class KeptFolderTest : public testing::Test {
 protected:
  KeptFolder Take() const { return KeptFolder::Take(base_.path(), "app/kept", kCount); }
  std::string Folder(int n) const { return base_.path() + "/app/kept/" + std::to_string(n); }

  TempDir base_;
};

TEST_F(KeptFolderTest, EachHeldFolderIsAnotherAndAFreedOneIsTakenAgain) {
  std::vector<KeptFolder> held;
  for (int n = 1; n <= kCount; ++n) {
    held.push_back(Take());
    EXPECT_EQ(held.back().path(), Folder(n));
  }
  for (const std::string& folder : {base_.path() + "/app", Folder(1)})
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all)
        << folder;
  EXPECT_EQ(Take().path(), "") << "every folder is held";
  held[1] = KeptFolder();
  EXPECT_EQ(Take().path(), Folder(2));
}

TEST_F(KeptFolderTest, DiscardEmptiesTheFolderAndKeepsIt) {
  KeptFolder kept = Take();
  ASSERT_EQ(kept.path(), Folder(1));
  std::filesystem::create_directories(kept.path() + "/user/config");
  std::ofstream(kept.path() + "/user/settings.xml") << "<x/>";
  kept.Discard();
  EXPECT_TRUE(std::filesystem::is_directory(kept.path()));
  EXPECT_TRUE(std::filesystem::is_empty(kept.path()));
}

// A link where a folder of ours should be is never followed, nor a folder others may write used.
TEST_F(KeptFolderTest, NoFolderWhereTheFoldersAreNotOursAlone) {
  TempDir elsewhere;
  std::filesystem::create_symlink(elsewhere.path(), base_.path() + "/app");
  EXPECT_EQ(Take().path(), "");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  std::filesystem::remove(base_.path() + "/app");
  std::filesystem::create_directories(Folder(1));
  ASSERT_EQ(::chmod((base_.path() + "/app/kept").c_str(), 0770), 0);
  EXPECT_EQ(Take().path(), "");
  ASSERT_EQ(::chmod((base_.path() + "/app/kept").c_str(), 0700), 0);

  // A folder that is a link is passed over for the next one.
  std::filesystem::remove(Folder(1));
  std::filesystem::create_symlink(elsewhere.path(), Folder(1));
  EXPECT_EQ(Take().path(), Folder(2));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(KeptFolderNoBaseTest, NoFolderWithoutABase) {
  EXPECT_EQ(KeptFolder::Take("", "app/kept", kCount).path(), "");
}

}  // namespace
}  // namespace quillet_test
