// The POSIX shared memory adapter against real shm objects and real flocks, across processes.
#include "platform/posix/shared_memory_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <span>
#include <thread>
#include <vector>

#include "app/quillet_app.h"
#include "common/text_conversion.h"
#include "settings/shared_mem.h"
#include "settings/status.h"
#include "support/child_process.h"
#include "support/fake_ports.h"
#include "support/named_case.h"
#include "support/sdk_region.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using quillet_common::Utf8ToWide;
using quillet_core::SharedMem;
using quillet_core::posix::PosixSharedMemory;
using quillet_protocol::GuidText;
namespace platform = quillet_core::platform;

// Runs `body` in a forked child whose exit status is its result; returns the child's pid.
pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(body());
  return pid;
}

// Waits for `pid`; its exit status, or 128 + the signal that ended it.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe whose ends close with it.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Put(char c) { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
  // Blocks for one byte; 0 at end of file.
  char Take() {
    char c = 0;
    return ::read(fds[0], &c, 1) == 1 ? c : 0;
  }
  // Whether a byte is waiting right now.
  bool HasByte() {
    pollfd p{fds[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  int fds[2] = {-1, -1};
};

bool ObjectExists(const std::string& name) {
  struct stat info {};
  return ::stat(("/dev/shm/" + name).c_str(), &info) == 0;
}

struct stat StatObject(const std::string& name) {
  struct stat info {};
  EXPECT_EQ(::stat(("/dev/shm/" + name).c_str(), &info), 0) << name;
  return info;
}

class PosixSharedMemoryTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& name : names_)
      ::shm_unlink(("/" + name).c_str());
  }

  // A name no other test (or run) uses; removed at the end of the test whatever happens.
  std::string NewName(const std::string& what) {
    static int counter = 0;
    names_.push_back("qtest_" + what + "_" + std::to_string(::getpid()) + "_" +
                     std::to_string(++counter));
    return names_.back();
  }

  // Makes an object of `size` bytes the way an SDK would, outside the adapter.
  void MakeRawObject(const std::string& name, off_t size, mode_t mode = 0600) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  // An exclusive flock attempt on the named object from a descriptor of its own.
  static bool TryLockRaw(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    if (fd < 0)
      return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
  }

  PosixSharedMemory shm;

 private:
  std::vector<std::string> names_;
};

TEST_F(PosixSharedMemoryTest, CreateRegionMakesAZeroFilledObjectForTheUserAlone) {
  const std::string name = NewName("create");
  const mode_t previous = ::umask(0277);  // the umask must neither narrow nor widen the mode
  auto region = shm.CreateRegion(Utf8ToWide(name), 2696, {});
  ::umask(previous);
  ASSERT_NE(region, nullptr);
  const struct stat info = StatObject(name);
  EXPECT_EQ(info.st_size, 2696);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::getuid());
  ASSERT_EQ(region->Bytes().size(), 2696u);
  for (std::byte b : region->Bytes())
    ASSERT_EQ(b, std::byte{0});
}

TEST_F(PosixSharedMemoryTest, CreateRegionRefusesANameThatExistsAndLeavesItAlone) {
  const std::string name = NewName("exists");
  MakeRawObject(name, 100);
  EXPECT_EQ(shm.CreateRegion(Utf8ToWide(name), 2696, {}), nullptr);
  EXPECT_EQ(StatObject(name).st_size, 100);  // neither resized nor removed
}

TEST_F(PosixSharedMemoryTest, ACreatedRegionIsRemovedWithItsHandle) {
  const std::string name = NewName("own");
  auto region = shm.CreateRegion(Utf8ToWide(name), 64, {});
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(ObjectExists(name));
  region.reset();
  EXPECT_FALSE(ObjectExists(name));
}

TEST_F(PosixSharedMemoryTest, AnotherProcessSeesAndWritesTheSameBytes) {
  const std::string name = NewName("share");
  auto region = shm.CreateRegion(Utf8ToWide(name), 2696, {});
  ASSERT_NE(region, nullptr);
  std::memcpy(region->Bytes().data() + 10, "parent", 6);

  const pid_t child = Fork([&] {
    PosixSharedMemory other;
    auto view = other.OpenRegion(Utf8ToWide("/" + name), 32);  // with the leading '/'
    if (view == nullptr || view->Bytes().size() != 2696)
      return 1;
    if (std::memcmp(view->Bytes().data() + 10, "parent", 6) != 0)
      return 2;
    std::memcpy(view->Bytes().data() + 2690, "child", 5);
    return 0;
  });
  ASSERT_EQ(Wait(child), 0);
  EXPECT_EQ(std::memcmp(region->Bytes().data() + 2690, "child", 5), 0);
}

TEST_F(PosixSharedMemoryTest, OpenRegionTakesTheNameWithOrWithoutTheSlash) {
  const std::string name = NewName("slash");
  MakeRawObject(name, 2696);
  auto plain = shm.OpenRegion(Utf8ToWide(name), 32);
  auto slashed = shm.OpenRegion(Utf8ToWide("/" + name), 32);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(slashed, nullptr);
  plain->Bytes()[5] = std::byte{0x42};
  EXPECT_EQ(slashed->Bytes()[5], std::byte{0x42});
}

TEST_F(PosixSharedMemoryTest, AnOpenedRegionIsNeverRemoved) {
  const std::string name = NewName("sdk");
  MakeRawObject(name, 2696);
  shm.OpenRegion(Utf8ToWide(name), 32).reset();
  EXPECT_TRUE(ObjectExists(name));
}

TEST_F(PosixSharedMemoryTest, OpenRegionOfNothingFails) {
  EXPECT_EQ(shm.OpenRegion(Utf8ToWide(NewName("missing")), 32), nullptr);
}

struct SizeCase {
  const char* what;
  off_t objectSize;
  std::size_t minimumSize;
  bool opens;
};

class OpenRegionSizeTest : public PosixSharedMemoryTest,
                           public testing::WithParamInterface<SizeCase> {};

TEST_P(OpenRegionSizeTest, MapsTheWholeObjectOnlyWhenItsSizeIsAcceptable) {
  const SizeCase& c = GetParam();
  const std::string name = NewName(c.what);
  MakeRawObject(name, c.objectSize);
  auto region = shm.OpenRegion(Utf8ToWide(name), c.minimumSize);
  if (c.opens) {
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->Bytes().size(), static_cast<std::size_t>(c.objectSize));
    // The last byte is really there.
    region->Bytes().back() = std::byte{1};
  } else {
    EXPECT_EQ(region, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRegionSizeTest,
    testing::Values(SizeCase{"empty", 0, 32, false}, SizeCase{"sixteen", 16, 32, false},
                    SizeCase{"one_short", 31, 32, false}, SizeCase{"header_only", 32, 32, true},
                    SizeCase{"standard", 2696, 32, true},
                    SizeCase{"short_of_a_larger_minimum", 2695, 2696, false},
                    SizeCase{"larger", 5000, 32, true}, SizeCase{"one_mebibyte", 1 << 20, 32, true},
                    SizeCase{"beyond_one_mebibyte", (1 << 20) + 1, 32, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PosixSharedMemoryTest, NamesThatCannotNameAnObjectAreRefused) {
  const std::string base = NewName("bad");
  const std::u16string names[] = {u"", u"/", u"//" + Utf8ToWide(base), Utf8ToWide(base) + u"/x",
                                  Utf8ToWide(base) + std::u16string(1, u'\0') + u"tail"};
  for (const std::u16string& name : names) {
    EXPECT_EQ(shm.CreateRegion(name, 64, {}), nullptr);
    EXPECT_EQ(shm.OpenRegion(name, 32), nullptr);
    EXPECT_EQ(shm.OpenLock(name, true, {}), nullptr);
  }
  // The name cut at its 0 code unit was not created either.
  EXPECT_FALSE(ObjectExists(base));
}

TEST_F(PosixSharedMemoryTest, UnicodeNamesReachTheSystemAsUtf8) {
  const std::string name = NewName("caf\xc3\xa9");
  auto region = shm.CreateRegion(Utf8ToWide(name), 64, {});
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(ObjectExists(name));
}

TEST_F(PosixSharedMemoryTest, OpenLockCreatesAPrivateObjectAndRemovesItOnlyWhenAsked) {
  const std::string kept = NewName("lock_kept");
  const std::string removed = NewName("lock_removed");
  const mode_t previous = ::umask(0);
  auto keptLock = shm.OpenLock(Utf8ToWide(kept), false, {});
  auto removedLock = shm.OpenLock(Utf8ToWide(removed), true, {});
  ::umask(previous);
  ASSERT_NE(keptLock, nullptr);
  ASSERT_NE(removedLock, nullptr);
  EXPECT_EQ(StatObject(kept).st_mode & 07777, 0600u);
  EXPECT_EQ(StatObject(removed).st_mode & 07777, 0600u);
  keptLock.reset();
  removedLock.reset();
  EXPECT_TRUE(ObjectExists(kept));
  EXPECT_FALSE(ObjectExists(removed));
}

TEST_F(PosixSharedMemoryTest, OpenLockUsesAnSdkLockObjectAsItIs) {
  const std::string name = NewName("sdk_lock");
  MakeRawObject(name, 8, 0640);
  auto lock = shm.OpenLock(Utf8ToWide(name), false, {});
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(lock->Acquire());
  lock->Release();
  lock.reset();
  const struct stat info = StatObject(name);
  EXPECT_EQ(info.st_size, 8);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(PosixSharedMemoryTest, AHeldLockKeepsOtherProcessesOut) {
  const std::string name = NewName("excl");
  auto lock = shm.OpenLock(Utf8ToWide(name), false, {});
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(lock->Acquire());
  EXPECT_EQ(Wait(Fork([&] { return TryLockRaw(name) ? 1 : 0; })), 0);
  lock->Release();
  EXPECT_EQ(Wait(Fork([&] { return TryLockRaw(name) ? 0 : 1; })), 0);
}

TEST_F(PosixSharedMemoryTest, AcquireWaitsUntilTheOtherProcessReleases) {
  const std::string name = NewName("wait");
  Pipe held, releasing;
  const pid_t holder = Fork([&] {
    PosixSharedMemory other;
    auto lock = other.OpenLock(Utf8ToWide(name), false, {});
    if (lock == nullptr || !lock->Acquire())
      return 1;
    held.Put('H');
    ::usleep(300 * 1000);
    releasing.Put('R');  // written before the release, so a waiter that got in early misses it
    lock->Release();
    return 0;
  });
  ASSERT_EQ(held.Take(), 'H');
  auto lock = shm.OpenLock(Utf8ToWide(name), false, {});
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(lock->Acquire());
  EXPECT_TRUE(releasing.HasByte()) << "the lock was taken while the other process held it";
  lock->Release();
  EXPECT_EQ(Wait(holder), 0);
}

TEST_F(PosixSharedMemoryTest, AHolderThatDiesLeavesTheLockFree) {
  const std::string name = NewName("abandoned");
  Pipe held;
  const pid_t holder = Fork([&] {
    PosixSharedMemory other;
    auto lock = other.OpenLock(Utf8ToWide(name), false, {});
    if (lock == nullptr || !lock->Acquire())
      return 1;
    held.Put('H');
    ::raise(SIGKILL);  // dies holding it, no release, no destructors
    return 2;
  });
  ASSERT_EQ(held.Take(), 'H');
  EXPECT_EQ(Wait(holder), 128 + SIGKILL);
  ASSERT_TRUE(TryLockRaw(name));
  auto lock = shm.OpenLock(Utf8ToWide(name), false, {});
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->Acquire());
  lock->Release();
}

TEST_F(PosixSharedMemoryTest, ProgramsWeStartInheritNoDescriptorOfOurObjects) {
  const std::string regionName = NewName("cloexec_region");
  const std::string lockName = NewName("cloexec_lock");
  auto region = shm.CreateRegion(Utf8ToWide(regionName), 64, {});
  auto lock = shm.OpenLock(Utf8ToWide(lockName), false, {});
  ASSERT_NE(region, nullptr);
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(lock->Acquire());
  const ChildResult listing =
      RunChild("/bin/sh", {"-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0"});
  lock->Release();
  ASSERT_EQ(listing.exitStatus, 0);
  EXPECT_EQ(listing.out.find("/dev/shm/"), std::string::npos) << listing.out;
}

TEST_F(PosixSharedMemoryTest, NewGuidIsRandomInTheGuidLayout) {
  platform::GuidBytes first{}, second{};
  ASSERT_TRUE(shm.NewGuid(first));
  ASSERT_TRUE(shm.NewGuid(second));
  EXPECT_NE(first, second);
  const std::string text = quillet_common::WideToUtf8(GuidText(first));
  // Version 4 (random) and the RFC variant sit where uuid_unparse puts them.
  EXPECT_TRUE(
      std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                        "[0-9a-f]{12}")))
      << text;
}

// The process's umask as the kernel reports it, read without setting it.
int CurrentUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr)
    return -1;
  char line[256];
  int mask = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1)
      break;
  }
  std::fclose(status);
  return mask;
}

// A GUID is made on whichever thread starts a conversion; another thread may be starting a
// module at that moment, which inherits the umask of that instant.
TEST_F(PosixSharedMemoryTest, MakingGuidsOnManyThreadsNeverChangesTheUmask) {
  const mode_t previous = ::umask(022);
  ASSERT_EQ(CurrentUmask(), 022) << "no Umask line in /proc/self/status";
  std::atomic<bool> done{false};
  std::atomic<int> lowest{0777};
  std::thread watcher([&] {
    while (!done) {
      const int mask = CurrentUmask();
      if (mask >= 0 && mask < lowest)
        lowest = mask;
    }
  });
  // Each new thread makes its first GUID, which is when a generator keeps per-thread state.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> makers;
    for (int i = 0; i < 8; ++i) {
      makers.emplace_back([&] {
        PosixSharedMemory own;
        platform::GuidBytes guid{};
        own.NewGuid(guid);
      });
    }
    for (auto& maker : makers)
      maker.join();
  }
  done = true;
  watcher.join();
  ::umask(previous);
  EXPECT_EQ(lowest, 022);
}

// The module's own region and lock leave no name behind from the moment they are made: nobody
// else needs them, and a run killed outright then leaves nothing. Both stay usable.
TEST_F(PosixSharedMemoryTest, SharedMemsOwnObjectsHaveNoNameFromTheStart) {
  SharedMem mem(shm);
  ASSERT_TRUE(mem.Create());
  platform::GuidBytes guid{};
  std::memcpy(guid.data(), mem.Record() - 32, 16);
  const std::string regionName = "atMemMap_" + quillet_common::WideToUtf8(GuidText(guid));
  const std::string lockName = "atMemMapMutex_" + quillet_common::WideToUtf8(GuidText(guid));
  EXPECT_FALSE(ObjectExists(regionName));
  EXPECT_FALSE(ObjectExists(lockName));
  EXPECT_TRUE(mem.RunLocked([&] { return mem.Record() != nullptr; }));
  EXPECT_EQ(ReadI32(std::span<const std::byte>(mem.Record() - 32, 32), 16), 2696);
  // Nothing opens the lock again by name (which would make a new object).
  EXPECT_FALSE(ObjectExists(lockName));
  mem.Close();
  EXPECT_FALSE(ObjectExists(regionName));
  EXPECT_FALSE(ObjectExists(lockName));
}

TEST_F(PosixSharedMemoryTest, SharedMemNeverRemovesTheSdksObjects) {
  const std::string regionName = NewName("sdk_region");
  SdkRegionLayout layout;
  layout.guid[0] = static_cast<std::uint8_t>(::getpid());
  const std::string lockName = "atMemMapMutex_" + quillet_common::WideToUtf8(GuidText(layout.guid));
  MakeRawObject(regionName, 2696);
  {
    auto raw = shm.OpenRegion(Utf8ToWide(regionName), 32);
    ASSERT_NE(raw, nullptr);
    WriteSdkRegion(raw->Bytes(), layout);
  }
  {
    SharedMem mem(shm);
    ASSERT_TRUE(mem.Open(Utf8ToWide(regionName)));
    ASSERT_TRUE(mem.RunLocked([] { return true; }));
  }
  EXPECT_TRUE(ObjectExists(regionName));
  EXPECT_TRUE(ObjectExists(lockName));
  ::shm_unlink(("/" + lockName).c_str());
}

// The SDK may remove both names as soon as the module has opened the region: the lock is open
// by then too, and the module's status writes go on under the very lock the SDK holds.
TEST_F(PosixSharedMemoryTest, SharedMemWorksOnAfterTheSdkRemovedBothNames) {
  const std::string regionName = NewName("sdk_unlinked");
  SdkRegionLayout layout;
  uuid_t fresh;
  uuid_generate_random(fresh);
  layout.guid = quillet_protocol::GuidFromRfcBytes(fresh);
  const std::string lockName =
      "/atMemMapMutex_" + quillet_common::WideToUtf8(GuidText(layout.guid));
  MakeRawObject(regionName, 2696);
  {
    auto raw = shm.OpenRegion(Utf8ToWide(regionName), 32);
    ASSERT_NE(raw, nullptr);
    WriteSdkRegion(raw->Bytes(), layout);
  }
  const int sdkLock = ::shm_open(lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(sdkLock, 0);
  SharedMem mem(shm);
  ASSERT_TRUE(mem.Open(Utf8ToWide(regionName)));
  ASSERT_EQ(::shm_unlink(("/" + regionName).c_str()), 0);
  ASSERT_EQ(::shm_unlink(lockName.c_str()), 0);

  // Held by the SDK, the lock keeps the module's step waiting; released, the step runs.
  ASSERT_EQ(::flock(sdkLock, LOCK_EX), 0);
  std::atomic<bool> ran = false;
  std::thread step([&] { ran = mem.RunLocked([&] { return mem.Record() != nullptr; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ran);
  ASSERT_EQ(::flock(sdkLock, LOCK_UN), 0);
  step.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ObjectExists(lockName.substr(1)));
  ::close(sdkLock);
}

// The SDK shrinks its region after the module mapped it (record at 4200 in 8192 bytes, cut to
// 4096): the module's status writes and copies check the object's size under the lock first and
// refuse the record, as they do one whose header changed, instead of dying by SIGBUS.
TEST_F(PosixSharedMemoryTest, ARegionShrunkAfterTheOpenIsRefusedNotReadPastItsEnd) {
  const std::string name = NewName("shrunk");
  SdkRegionLayout layout;
  layout.settingsOffset = 4200;
  MakeRawObject(name, 8192);
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  const std::vector<std::byte> bytes = MakeSdkRegion(layout, 8192);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), 8192);

  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t module = Fork([&] {
    // The module's own code over the real adapter; the other ports are doubles.
    FakePorts fakes;
    PosixSharedMemory real;
    platform::Ports ports{fakes.console, fakes.clock,   fakes.files,       fakes.module,
                          real,          fakes.spooler, fakes.launcher,    fakes.runLoop,
                          fakes.loader,  fakes.shell,   fakes.userSettings};
    quillet_core::QuilletApp app(ports);
    if (!app.sharedMem.Open(Utf8ToWide(name)))
      return 1;
    if (!SetStatus(app, quillet_protocol::ReadyToPrint, nullptr))
      return 2;
    char byte = 'm';
    if (::write(toParent[1], &byte, 1) != 1 || ::read(toChild[0], &byte, 1) != 1)
      return 3;
    // Cut to 4096 now: the write is skipped, the step still runs.
    if (!SetStatus(app, quillet_protocol::Done, nullptr))
      return 4;
    const bool recordSeen =
        app.sharedMem.RunLocked([&] { return app.sharedMem.Record() != nullptr; });
    return recordSeen ? 5 : 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
  std::int32_t status = 0;
  ASSERT_EQ(::pread(fd, &status, sizeof status,
                    4200 + offsetof(quillet_protocol::ModuleSettings, status)),
            4);
  EXPECT_EQ(status, quillet_protocol::ReadyToPrint);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ASSERT_EQ(::write(toChild[1], "s", 1), 1);
  EXPECT_EQ(Wait(module), 0) << "128 + 7 is SIGBUS";
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 4096);
  ::close(fd);
  for (int end : {toParent[0], toParent[1], toChild[0], toChild[1]})
    ::close(end);
}

}  // namespace
}  // namespace quillet_test
