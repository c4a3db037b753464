// The real module against shared objects it must not trust: a lock object or region that a
// second user made first, or one that others may write. The module refuses them at once,
// never waits on such a lock, and ends with the load's line and exit status 254.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>

#include "common/text_conversion.h"
#include "protocol/shared_region.h"
#include "support/child_process.h"
#include "support/sdk_region.h"
#include "support/test_user.h"

namespace quillet_test {
namespace {

constexpr int kSettingsLoadFailed = 254;  // exit code -2
const std::string kGetFailed = "Quillet Error: Failed to get settings from shared memory.\n";

std::string OpenFailed(const std::string& id) {
  return "Quillet Error: Failed to open memory map for communutation (or config) using the "
         "provided id '" +
         id + "'.\n";
}

// Makes the shared-memory object `name` ("/x") of `size` bytes with exactly `mode`, holding
// `bytes` when given; false on failure.
bool MakeObject(const std::string& name, mode_t mode, std::size_t size,
                const std::vector<std::byte>* bytes = nullptr) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0)
    return false;
  bool made = ::fchmod(fd, mode) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (made && bytes != nullptr)
    made = ::pwrite(fd, bytes->data(), bytes->size(), 0) == static_cast<ssize_t>(bytes->size());
  ::close(fd);
  return made;
}

// The process that plays the other user: it makes a lock object and sits on its lock.
class Squatter {
 public:
  // Starts `user`'s process; it makes `name` (mode 0666), takes its flock and says so.
  bool Start(const TestUser& user, const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0)
      return false;
    pid_ = user.Fork([&] {
      ::close(ready[0]);
      const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::flock(fd, LOCK_EX) != 0)
        return 1;
      if (::write(ready[1], "x", 1) != 1)
        return 1;
      ::pause();
      return 0;
    });
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return started;
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

class SharedObjectOwnerProcessTest : public testing::Test {
 protected:
  SharedObjectOwnerProcessTest() {
    std::random_device random;
    for (auto& byte : layout_.guid)
      byte = static_cast<std::uint8_t>(random());
    layout_.record.printingMethod = 0;
    quillet_protocol::SetFieldText(
        layout_.record.printerName,
        quillet_common::Utf8ToWide("Quillet Test Missing " + std::to_string(::getpid())));
    lockName_ = "/" + quillet_common::WideToUtf8(quillet_protocol::LockObjectName(layout_.guid));
  }
  ~SharedObjectOwnerProcessTest() override {
    ::shm_unlink(("/" + regionId_).c_str());
    ::shm_unlink(lockName_.c_str());
  }

  // The SDK's region, made by this process with `mode`.
  bool MakeRegion(mode_t mode) {
    const std::vector<std::byte> bytes = MakeSdkRegion(layout_);
    return MakeObject("/" + regionId_, mode, bytes.size(), &bytes);
  }

  // Runs the module on the region; the test fails rather than waits when the module hangs.
  ChildResult RunModule() {
    ChildOptions options;
    options.timeoutSeconds = 20;
    return RunChild(TestEnv("QUILLET_MODULE"), {"--config-id=" + regionId_}, options);
  }

  void ExpectLoadFailure(const ChildResult& result, const std::string& line) {
    EXPECT_EQ(result.signal, 0) << "the module did not end by itself";
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.exitStatus, kSettingsLoadFailed);
  }

  SdkRegionLayout layout_;
  const std::string regionId_ = "quillet_t_owner_" + std::to_string(::getpid());
  std::string lockName_;
};

TEST_F(SharedObjectOwnerProcessTest, ALockObjectAnotherUserHoldsIsRefusedNotWaitedOn) {
  std::string why;
  const auto user = TestUser::Create(why);
  if (user == nullptr)
    GTEST_SKIP() << why;
  ASSERT_TRUE(MakeRegion(0600));
  Squatter squatter;
  ASSERT_TRUE(squatter.Start(*user, lockName_));
  ExpectLoadFailure(RunModule(), kGetFailed);
}

TEST_F(SharedObjectOwnerProcessTest, ARegionAnotherUserMadeIsRefused) {
  std::string why;
  const auto user = TestUser::Create(why);
  if (user == nullptr)
    GTEST_SKIP() << why;
  const std::vector<std::byte> bytes = MakeSdkRegion(layout_);
  const pid_t maker =
      user->Fork([&] { return MakeObject("/" + regionId_, 0600, bytes.size(), &bytes) ? 0 : 1; });
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectLoadFailure(RunModule(), OpenFailed(regionId_));
}

TEST_F(SharedObjectOwnerProcessTest, ObjectsOthersMayWriteAreRefused) {
  struct Case {
    const char* what;
    mode_t regionMode;
    mode_t lockMode;  // 0: no lock object beforehand
    bool refusedAtOpen;
  };
  for (const Case& c :
       {Case{"region 0666", 0666, 0, true}, Case{"region 0620", 0620, 0, true},
        Case{"lock 0666", 0600, 0666, false}, Case{"lock 0602", 0600, 0602, false}}) {
    ::shm_unlink(("/" + regionId_).c_str());
    ::shm_unlink(lockName_.c_str());
    ASSERT_TRUE(MakeRegion(c.regionMode)) << c.what;
    if (c.lockMode != 0) {
      ASSERT_TRUE(MakeObject(lockName_, c.lockMode, 0)) << c.what;
    }
    SCOPED_TRACE(c.what);
    ExpectLoadFailure(RunModule(), c.refusedAtOpen ? OpenFailed(regionId_) : kGetFailed);
  }
}

TEST_F(SharedObjectOwnerProcessTest, TheUsersOwnPrivateObjectsAreTaken) {
  ASSERT_TRUE(MakeRegion(0600));
  ASSERT_TRUE(MakeObject(lockName_, 0600, 0));
  const ChildResult result = RunModule();
  EXPECT_EQ(result.signal, 0);
  // Past the load: the printer named in the record does not exist.
  EXPECT_EQ(result.out.find("memory map"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(kGetFailed), std::string::npos) << result.out;
  EXPECT_NE(result.exitStatus, kSettingsLoadFailed) << result.out;
}

}  // namespace
}  // namespace quillet_test
