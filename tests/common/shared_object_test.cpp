// SharedObject and SharedMapping against real POSIX shared memory.
#include "common/posix/shared_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "support/test_user.h"

namespace quillet_test {
namespace {

using quillet_common::posix::SharedMapping;
using quillet_common::posix::SharedObject;

// A name no other test run uses, removed after the test whatever happened.
class SharedObjectTest : public testing::Test {
 protected:
  // The process id keeps parallel runs apart and the test's name keeps the tests of one run apart.
  // The leading slash is the portable form for shm_open and lets Exists append the name directly
  // to /dev/shm.
  const std::string name_ = "/quillet-test-object-" + std::to_string(::getpid()) + "-" +
                            testing::UnitTest::GetInstance()->current_test_info()->name();
  // The result is ignored because some tests have already removed the name by then.
  ~SharedObjectTest() override { ::shm_unlink(name_.c_str()); }

  // Looks in the folder where Linux shows these objects, so the answer does not depend on
  // SharedObject::Open.
  bool Exists() const {
    struct stat info {};
    return ::stat(("/dev/shm" + name_).c_str(), &info) == 0;
  }
};

TEST_F(SharedObjectTest, CreateGivesExactlyTheModeWhateverTheUmask) {
  // A plain creation would lose bits here: 0666 under umask 077 becomes 0600. The test wants 0666
  // in that case too.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0666}}) {
      // The umask is shared by the whole process, so it is put back before an assertion can leave
      // the test.
      const mode_t previous = ::umask(mask);
      auto object = SharedObject::Create(name_, mode);
      ::umask(previous);
      ASSERT_NE(object, nullptr) << std::strerror(errno);
      struct stat info {};
      ASSERT_EQ(::fstat(object->fd(), &info), 0);
      // The mask drops the file type from st_mode and keeps the permission, set-id and sticky
      // bits.
      EXPECT_EQ(info.st_mode & 07777, mode) << "umask " << mask;
      // Dropping the handle leaves the name in place, so without the unlink after it the next
      // round's Create would meet an existing object.
      object.reset();
      ::shm_unlink(name_.c_str());
    }
  }
}

TEST_F(SharedObjectTest, CreateRefusesAnExistingNameAndOpenTakesIt) {
  auto first = SharedObject::Create(name_, 0600);
  ASSERT_NE(first, nullptr);
  errno = 0;
  EXPECT_EQ(SharedObject::Create(name_, 0600), nullptr);
  EXPECT_EQ(errno, EEXIST);
  auto opened = SharedObject::Open(name_);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->name(), name_);
}

TEST_F(SharedObjectTest, TheObjectOutlivesItsHandleUnlessAskedToGo) {
  // A failed Create is not checked here, since reset accepts null and the missing name then shows
  // in the next line.
  SharedObject::Create(name_, 0600).reset();
  EXPECT_TRUE(Exists());
  auto opened = SharedObject::Open(name_);
  ASSERT_NE(opened, nullptr);
  opened->RemoveWithHandle();
  opened.reset();
  EXPECT_FALSE(Exists());
  errno = 0;
  EXPECT_EQ(SharedObject::Open(name_), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SharedObjectTest, SizeFollowsResizeAndTheMappingSharesTheBytes) {
  auto object = SharedObject::Create(name_, 0600);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->Size(), 0u);
  ASSERT_TRUE(object->Resize(4096));
  EXPECT_EQ(object->Size(), 4096u);
  auto mapping = SharedMapping::Map(*object, 4096);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(mapping->size(), 4096u);
  std::memcpy(mapping->data() + 100, "page", 4);

  // The opened handle is a temporary that ends with this statement, so the mapping has to stay
  // valid without it. Because it comes from a separate open, a mapping that kept a private copy
  // would not show the bytes written above.
  auto other = SharedMapping::Map(*SharedObject::Open(name_), 4096);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(std::memcmp(other->data() + 100, "page", 4), 0);
  errno = 0;
  // A length of 0 gives null with EINVAL, the error mmap itself has for it.
  EXPECT_EQ(SharedMapping::Map(*object, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SharedObjectTest, ALockedObjectKeepsOtherProcessesOutUntilUnlocked) {
  auto object = SharedObject::Create(name_, 0600);
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(object->Lock());
  // Another process's attempt, without waiting: 0 when it got the lock, 1 when refused.
  const auto otherProcessTries = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      // An flock lock belongs to the open file description. The descriptor inherited through fork
      // would share the parent's lock and be let in, so the child opens the object anew.
      const int fd = ::shm_open(name_.c_str(), O_RDWR, 0);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that did not exit by itself gives -1, which matches neither expected answer.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(otherProcessTries(), 1);
  object->Unlock();
  EXPECT_EQ(otherProcessTries(), 0);
}

TEST_F(SharedObjectTest, OnlyTheUsersOwnObjectsThatNobodyElseMayWriteArePrivate) {
  // Reading by others does not matter, writing does: 0644 is private and 0620 is not. The table
  // relies on Create ignoring the umask, since 0620 under 022 would turn into 0600.
  for (const auto& [mode, isPrivate] :
       {std::pair{mode_t{0600}, true}, std::pair{mode_t{0640}, true}, std::pair{mode_t{0644}, true},
        std::pair{mode_t{0620}, false}, std::pair{mode_t{0602}, false},
        std::pair{mode_t{0666}, false}}) {
    auto object = SharedObject::Create(name_, mode);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(SharedObject::Open(name_)->IsPrivateToUser(), isPrivate) << std::oct << mode;
    object.reset();
    ::shm_unlink(name_.c_str());
  }
}

TEST_F(SharedObjectTest, AnObjectAnotherUserMadeIsNotPrivateEvenWithMode0600) {
  std::string why;
  const auto user = quillet_test::TestUser::Create(why);
  if (user == nullptr)
    GTEST_SKIP() << why;
  // The child's handle ends at once but the object stays, so the parent can open it afterwards.
  const pid_t maker = user->Fork([&] { return SharedObject::Create(name_, 0600) ? 0 : 1; });
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto opened = SharedObject::Open(name_);  // root may open it
  ASSERT_NE(opened, nullptr);
  errno = 0;
  // Mode 0600 passes the test for foreign writers, so the refusal has to come from the owner, and
  // EPERM reports it.
  EXPECT_FALSE(opened->IsPrivateToUser());
  EXPECT_EQ(errno, EPERM);
}

}  // namespace
}  // namespace quillet_test
