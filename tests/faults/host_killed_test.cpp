// A host killed outright (SIGKILL: no teardown of its own) leaves no shared-memory object of its
// run: quillet-convert takes the region's and lock's names off the system as soon as the module
// has both open, before or after the module's first status, and even while the module holds
// the lock. The stand-in module plays the module's side of the region.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "fault_support.h"
#include "support/child_process.h"
#include "support/named_case.h"
#include "support/no_print_server.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

struct HostKillCase {
  const char* what;
  const char* script;  // the stand-in module's steps; each ends waiting to be stopped
};

class HostKilledTest : public testing::TestWithParam<HostKillCase> {};

TEST_P(HostKilledTest, LeavesNoSharedMemoryObjectOfItsRun) {
  const SubreaperScope reaper;
  TempDir dir;
  const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
  Background host(bin + "/quillet-convert",
                  {"--module=" + bin + "/quillet_standin_module",
                   dir.Write("input.txt", GetParam().script), "-o", dir.path() + "/out.pdf"},
                  {NoPrintServer()}, dir.path() + "/host.out");
  ASSERT_GT(host.pid(), 0);
  pid_t module = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const pid_t child : ChildrenOf(host.pid())) {
          if (!RegionGuidOf(child).empty())
            module = child;
        }
        return module != 0;
      },
      10))
      << host.err();
  const std::string guid = RegionGuidOf(module);
  ASSERT_FALSE(guid.empty());
  // Both names go while the host still runs: the module has them open.
  EXPECT_TRUE(WaitUntil([&] { return ShmObjectsOf(guid).empty(); }, 5)) << ShmObjectsOf(guid);

  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  EXPECT_EQ(host.WaitFor(5), 128 + SIGKILL);
  // The stand-in does not follow its host; it is stopped here, and its objects go with it.
  ::kill(module, SIGKILL);
  EXPECT_TRUE(ReapWithin(module, 5).has_value());
  EXPECT_EQ(ShmObjectsOf(guid), "");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HostKilledTest,
    testing::Values(HostKillCase{"before_any_status", "wait"},
                    HostKillCase{"after_ready_to_print", "status:ReadyToPrint;wait"},
                    HostKillCase{"module_holding_the_lock", "status:ReadyToPrint;lock;wait"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace quillet_test
