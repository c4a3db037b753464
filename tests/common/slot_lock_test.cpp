#include "common/posix/slot_lock.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_common::posix::SlotChoice;
using quillet_common::posix::TakeFreeSlot;

class SlotLockTest : public testing::Test {
 protected:
  // Lock files for slots 1 to `count`, owned by this process's user.
  void MakeSlots(int count) {
    for (int n = 1; n <= count; ++n)
      dir_.Write(Name(n), "");
  }
  static std::string Name(int n) { return "slot-" + std::to_string(n) + ".lock"; }
  std::string PathOf(int n) const { return dir_.path() + "/" + Name(n); }
  SlotChoice Take(unsigned spread = 0, int maxSlots = 8) const {
    return TakeFreeSlot([this](int n) { return PathOf(n); }, maxSlots, ::geteuid(), spread);
  }

  TempDir dir_;
};

TEST_F(SlotLockTest, EachCallerTakesTheFirstFreeSlotAndTheFullRowIsSharedOut) {
  MakeSlots(3);
  std::vector<SlotChoice> held;
  for (int expected = 1; expected <= 3; ++expected) {
    held.push_back(Take());
    EXPECT_EQ(held.back().slot, expected);
    EXPECT_TRUE(held.back().hold);
    EXPECT_EQ(held.back().slots, 3);
  }
  // Every slot is held: spread by the caller's number, nothing held.
  for (unsigned spread : {0u, 1u, 2u, 3u, 7u}) {
    const SlotChoice shared = Take(spread);
    EXPECT_EQ(shared.slot, 1 + static_cast<int>(spread % 3)) << spread;
    EXPECT_FALSE(shared.hold);
  }
  // A slot let go is the next one taken.
  held[1].hold.reset();
  const SlotChoice again = Take();
  EXPECT_EQ(again.slot, 2);
  EXPECT_TRUE(again.hold);
}

TEST_F(SlotLockTest, TheRowEndsAtTheFirstFileThatIsNotAPlainFileOfTheOwner) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& path);
  };
  const Case cases[] = {
      {"missing", [](const std::string& path) { ::unlink(path.c_str()); }},
      {"a link",
       [](const std::string& path) {
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink((path + "-target").c_str(), path.c_str()), 0);
       }},
      {"a folder",
       [](const std::string& path) {
         ::unlink(path.c_str());
         ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (int n = 1; n <= 4; ++n)
      dir.Write(Name(n), "");
    dir.Write(Name(3) + "-target", "");
    c.spoil(dir.path() + "/" + Name(3));
    const auto pathOf = [&](int n) { return dir.path() + "/" + Name(n); };
    const SlotChoice first = TakeFreeSlot(pathOf, 8, ::geteuid(), 0);
    const SlotChoice second = TakeFreeSlot(pathOf, 8, ::geteuid(), 0);
    const SlotChoice third = TakeFreeSlot(pathOf, 8, ::geteuid(), 1);
    EXPECT_EQ(first.slots, 2) << c.name;
    EXPECT_EQ(second.slot, 2) << c.name;
    EXPECT_EQ(third.slot, 2) << c.name;  // 1 + 1 % 2, and slot 4 beyond the gap is never used
    EXPECT_FALSE(third.hold) << c.name;
  }
  // Files of another owner end it too: a row that nobody but root may make cannot be padded.
  MakeSlots(2);
  const SlotChoice other = TakeFreeSlot([this](int n) { return PathOf(n); }, 8, ::geteuid() + 1, 0);
  EXPECT_EQ(other.slot, 0);
  EXPECT_EQ(other.slots, 0);
  // And the row never runs past its limit.
  EXPECT_EQ(Take(0, 1).slots, 1);
}

TEST_F(SlotLockTest, AHolderThatDiesFreesItsSlot) {
  MakeSlots(2);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const SlotChoice mine = Take();
    const char said = static_cast<char>('0' + mine.slot);
    (void)!::write(ready[1], &said, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(said, '1');
  EXPECT_EQ(Take().slot, 2);  // the child's slot is held across processes
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const SlotChoice after = Take();
  EXPECT_EQ(after.slot, 1);
  EXPECT_TRUE(after.hold);
}

}  // namespace
}  // namespace quillet_test
