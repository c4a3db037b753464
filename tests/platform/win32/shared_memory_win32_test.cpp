// The named mapping and the named mutex against the real Windows objects, shared with a second
// process.
#include "platform/win32/shared_memory_win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/win32/unique_handle.h"
#include "platform/win32/windows_api.h"
#include "settings/shared_mem.h"
#include "win32_child.h"

namespace quillet_test::win32 {
namespace {

using quillet_core::platform::ObjectOptions;
using quillet_core::win32::UniqueHandle;
using quillet_core::win32::Win32SharedMemory;

// The tests check named shared memory and named mutexes by having this process and a helper
// program use the same kernel objects. A test makes a unique name, creates the object here, passes
// the name to the helper on its command line and then checks the bytes or the lock from this side.
// The object returned here has to stay alive meanwhile, since Windows drops a name with its last
// open handle or view. Names are built as std::wstring for the Windows calls and the helper, and
// are converted unit by unit for the interface under test, which works because wchar_t has 16 bits
// on Windows.
std::u16string U16(const std::wstring& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

class SharedMemoryWin32Test : public testing::Test {
 protected:
  Win32SharedMemory memory;
  const std::wstring helper = BuiltProgram(L"win32_test_helper.exe");
};

TEST_F(SharedMemoryWin32Test, ARegionMadeHereIsSeenByAnotherProcessAndBack) {
  const std::wstring name = UniqueName(L"quillet_test_map_");
  auto region = memory.CreateRegion(U16(name), quillet_protocol::SHARED_REGION_SIZE, {});
  ASSERT_NE(region, nullptr);
  ASSERT_EQ(region->Bytes().size(), quillet_protocol::SHARED_REGION_SIZE);
  for (std::byte b : region->Bytes())
    ASSERT_EQ(b, std::byte{0}) << "a new region is zero-filled";

  const ChildResult child = RunChild(helper, {L"write-region", name, L"from the child"});
  ASSERT_TRUE(child.finished);
  ASSERT_EQ(child.exitCode, 0u);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(region->Bytes().data())),
            L"from the child");

  // Opened by name, as the module opens the SDK's region: the same bytes.
  auto opened = memory.OpenRegion(U16(name), quillet_protocol::SHARED_REGION_SIZE);
  ASSERT_NE(opened, nullptr);
  EXPECT_GE(opened->Bytes().size(), quillet_protocol::SHARED_REGION_SIZE);
  EXPECT_EQ(std::memcmp(opened->Bytes().data(), region->Bytes().data(), 64), 0);
}

TEST_F(SharedMemoryWin32Test, ANameThatExistsAlreadyIsNotMadeAgain) {
  const std::wstring name = UniqueName(L"quillet_test_map_");
  // Kept in a variable on purpose: if the first region were released, its name would be free again
  // and the second creation could succeed.
  auto first = memory.CreateRegion(U16(name), 4096, {});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(memory.CreateRegion(U16(name), 4096, {}), nullptr);
}

TEST_F(SharedMemoryWin32Test, OpeningRefusesMissingNamesAndRegionsSmallerThanAsked) {
  EXPECT_EQ(memory.OpenRegion(U16(UniqueName(L"quillet_test_none_")), 32), nullptr);
  EXPECT_EQ(memory.OpenRegion(u"", 32), nullptr);
  // The explicit length 3 keeps the embedded null in the name; without it the string would end
  // after "a".
  EXPECT_EQ(memory.OpenRegion(std::u16string(u"a\0b", 3), 32), nullptr);

  const std::wstring name = UniqueName(L"quillet_test_map_");
  // 100 bytes take up one page, 4096 bytes on x86 and x64, so a request for 32 fits and one for 1
  // MiB does not.
  auto small = memory.CreateRegion(U16(name), 100, {});
  ASSERT_NE(small, nullptr);
  // The view covers whole pages; more than that can never be had from it.
  EXPECT_EQ(memory.OpenRegion(U16(name), 1024 * 1024), nullptr);
  EXPECT_NE(memory.OpenRegion(U16(name), 32), nullptr);
}

TEST_F(SharedMemoryWin32Test, TheLockWaitsForTheOtherProcessToRelease) {
  const std::wstring mutexName = UniqueName(L"quillet_test_mutex_");
  const std::wstring mapName = UniqueName(L"quillet_test_map_");
  auto region = memory.CreateRegion(U16(mapName), 4096, {});
  ASSERT_NE(region, nullptr);
  // Both events are manual-reset and start unset, so a signal stays visible even if the other side
  // begins to wait later. Their names are the mutex name plus a suffix, because the mutex and map
  // names are all that the child is given.
  UniqueHandle held(::CreateEventW(nullptr, TRUE, FALSE, (mutexName + L"_held").c_str()));
  UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, (mutexName + L"_go").c_str()));
  // Opened before the child starts but not acquired, so that the child can take the mutex first.
  auto lock = memory.OpenLock(U16(mutexName), false, {});
  ASSERT_NE(lock, nullptr);

  ChildResult child;
  // The child runs on a second thread because this one has to signal it while it is still running.
  // `child` is written by that thread and may be read only after join().
  std::thread other([&] { child = RunChild(helper, {L"hold-lock", mutexName, mapName}); });
  ASSERT_EQ(::WaitForSingleObject(held.get(), 60000), WAIT_OBJECT_0);
  // The child holds the mutex and has written 1; it writes 2 only once told to, and then
  // releases. Acquiring here must therefore see 2.
  ::SetEvent(go.get());
  ASSERT_TRUE(lock->Acquire());
  EXPECT_EQ(static_cast<int>(region->Bytes()[0]), 2);
  lock->Release();
  other.join();
  EXPECT_EQ(child.exitCode, 0u);
}

TEST_F(SharedMemoryWin32Test, AMutexAbandonedByAHolderThatEndedIsTaken) {
  const std::wstring name = UniqueName(L"quillet_test_mutex_");
  // Opening the mutex before the child runs keeps the object alive when the child ends. Otherwise
  // it would vanish with the child's handle, and there would be no abandoned mutex to take.
  auto lock = memory.OpenLock(U16(name), false, {});
  ASSERT_NE(lock, nullptr);
  const ChildResult child = RunChild(helper, {L"lock-and-exit", name});
  ASSERT_TRUE(child.finished);
  ASSERT_EQ(child.exitCode, 0u);
  // Windows reports an abandoned mutex with a wait result of its own but still makes the waiter
  // its owner, so Acquire() has to count that as success and Release() must follow.
  EXPECT_TRUE(lock->Acquire());
  lock->Release();
  // Once taken it is an ordinary mutex again.
  EXPECT_TRUE(lock->Acquire());
  lock->Release();
}

TEST_F(SharedMemoryWin32Test, MachineWideObjectsAreMadeUnderTheGlobalPrefix) {
  const ObjectOptions global{.globalNamespace = true};
  const std::wstring name = L"Global\\" + UniqueName(L"quillet_test_map_");
  auto region = memory.CreateRegion(U16(name), 4096, global);
  ASSERT_NE(region, nullptr);
  EXPECT_NE(memory.OpenRegion(U16(name), 32), nullptr);
  auto lock = memory.OpenLock(U16(L"Global\\" + UniqueName(L"quillet_test_mutex_")), false, global);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->Acquire());
  lock->Release();
}

TEST_F(SharedMemoryWin32Test, NewGuidsAreFreshAndNotAllZero) {
  quillet_core::platform::GuidBytes a{}, b{};
  ASSERT_TRUE(memory.NewGuid(a));
  ASSERT_TRUE(memory.NewGuid(b));
  EXPECT_NE(a, quillet_core::platform::GuidBytes{});
  EXPECT_NE(a, b);
}

// The whole channel: the module's SharedMem over the real objects, with the SDK's side in this
// process.
TEST_F(SharedMemoryWin32Test, SharedMemCreatesAndLocksItsOwnRegion) {
  quillet_core::SharedMem channel(memory);
  ASSERT_TRUE(channel.Create());
  ASSERT_NE(channel.Record(), nullptr);
  EXPECT_TRUE(channel.RunLocked([] { return true; }));
  EXPECT_FALSE(channel.RunLocked([] { return false; }));
  channel.Close();
  channel.Close();
}

}  // namespace
}  // namespace quillet_test::win32
