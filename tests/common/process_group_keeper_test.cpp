#include "common/posix/process_group_keeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/posix/child_process.h"
#include "support/background_process.h"
#include "support/file_reading.h"
#include "support/process_table.h"

namespace quillet_test {
namespace {

using namespace std::chrono_literals;
using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildProcess;
using quillet_common::posix::ChildStream;
using quillet_common::posix::EndPolicy;
using quillet_common::posix::ProcessGroupKeeper;
using quillet_common::posix::RunResult;
using quillet_common::posix::RunToEnd;
using quillet_common::posix::SpawnRequest;

// A member of the keeper's group, started the way the module starts its programs, and left
// running when its owner goes.
int StartMember(pid_t group, const std::string& script, ChildProcess& child) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", script};
  request.group = ChildGroup::Join;
  request.joinGroup = group;
  request.endPolicy = EndPolicy::LeaveRunning;
  return child.Start(request);
}

// How the owner of the group ends.
enum class OwnerEnd { EndsTheGroup, KilledOutright };

struct MemberCase {
  const char* what;
  const char* script;    // the member, a shell script
  bool stopped = false;  // stopped with SIGSTOP before its owner ends
  OwnerEnd end;
};

void PrintTo(const MemberCase& c, std::ostream* os) {
  *os << c.what;
}

class GroupEnd : public testing::TestWithParam<MemberCase> {};

// Whatever the members do with SIGTERM, and however the owner ends, nothing of the group is
// left once the keeper is done: after EndGroup has returned, or shortly after the owner was
// killed with SIGKILL, which lets it run no code at all.
TEST_P(GroupEnd, NoMemberIsLeft) {
  const MemberCase& c = GetParam();
  pid_t group = -1;
  pid_t owner = -1;
  ProcessGroupKeeper keeper;
  std::vector<ChildProcess> members(2);
  if (c.end == OwnerEnd::EndsTheGroup) {
    ASSERT_EQ(keeper.Start(200ms), 0);
    group = keeper.group();
    for (ChildProcess& member : members)
      ASSERT_EQ(StartMember(group, c.script, member), 0);
  } else {
    // The owner is a copy of this process that makes the group, starts the members, says the
    // group's id and waits to be killed.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      ::close(ends[0]);
      ProcessGroupKeeper own;
      int failed = own.Start(200ms);
      std::vector<ChildProcess> started(2);
      for (ChildProcess& member : started)
        failed = failed != 0 ? failed : StartMember(own.group(), c.script, member);
      const pid_t said = failed == 0 ? own.group() : -1;
      if (::write(ends[1], &said, sizeof said) != sizeof said || failed != 0)
        ::_exit(1);
      for (;;)
        ::pause();
    }
    ::close(ends[1]);
    ASSERT_EQ(::read(ends[0], &group, sizeof group), static_cast<ssize_t>(sizeof group));
    ::close(ends[0]);
    ASSERT_GT(group, 0);
  }
  // The members run (the keeper is in the group too).
  ASSERT_TRUE(WaitUntil([&] { return LiveInGroup(group).find("sleep") != std::string::npos; }, 5));
  if (c.stopped) {
    for (const ProcessEntry& entry : LiveProcesses()) {
      if (entry.group == group && entry.commandLine.find("sleep") != std::string::npos) {
        ASSERT_EQ(::kill(entry.pid, SIGSTOP), 0);
      }
    }
  }

  if (c.end == OwnerEnd::EndsTheGroup) {
    keeper.EndGroup();
  } else {
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  }
  // Members killed with SIGKILL take a moment to be gone; the bound only keeps a failure short.
  EXPECT_TRUE(WaitUntil([&] { return LiveInGroup(group).empty(); }, 3)) << LiveInGroup(group);
  for (ChildProcess& member : members)
    member.Wait();
}

INSTANTIATE_TEST_SUITE_P(
    Members, GroupEnd,
    testing::Values(MemberCase{"ends_on_sigterm", "exec sleep 1000", false, OwnerEnd::EndsTheGroup},
                    MemberCase{"ignores_sigterm", "trap '' TERM; while :; do sleep 1; done", false,
                               OwnerEnd::EndsTheGroup},
                    MemberCase{"stopped", "exec sleep 1000", true, OwnerEnd::EndsTheGroup},
                    MemberCase{"started_a_program_in_the_background", "sleep 1000 & wait", false,
                               OwnerEnd::EndsTheGroup},
                    MemberCase{"owner_killed_member_ends_on_sigterm", "exec sleep 1000", false,
                               OwnerEnd::KilledOutright},
                    MemberCase{"owner_killed_member_ignores_sigterm",
                               "trap '' TERM; while :; do sleep 1; done", false,
                               OwnerEnd::KilledOutright},
                    MemberCase{"owner_killed_member_stopped", "exec sleep 1000", true,
                               OwnerEnd::KilledOutright}),
    [](const testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.what); });

// A member that has ended but that its parent has not reaped yet runs no more: the keeper does
// not wait for it. With a grace time longer than the wait, a keeper that did would still run
// when EndGroup gives up on it.
TEST(ProcessGroupKeeper, AMemberThatHasEndedDoesNotHoldTheEndUp) {
  ProcessGroupKeeper keeper;
  ASSERT_EQ(keeper.Start(60s), 0);
  const pid_t keeperPid = keeper.group();
  ChildProcess member;
  ASSERT_EQ(StartMember(keeperPid, "exit 0", member), 0);
  // Ended, not reaped: a zombie of the group.
  const std::string stat = "/proc/" + std::to_string(member.pid()) + "/stat";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(stat).find(") Z ") != std::string::npos; }, 5));
  keeper.EndGroup();
  EXPECT_EQ(keeper.group(), -1);
  EXPECT_NE(::kill(keeperPid, 0), 0) << "the keeper still runs (or was not reaped)";
  member.Wait();
}

// The keeper holds nothing of its owner's open: a reader of the owner's output (a host reading
// the module's pipes) sees their end when the owner's own copies close, not the keeper's end.
TEST(ProcessGroupKeeper, HoldsNoneOfTheOwnersDescriptors) {
  ProcessGroupKeeper keeper;
  ASSERT_EQ(keeper.Start(), 0);
  const std::string folder = "/proc/" + std::to_string(keeper.group()) + "/fd";
  // Its /dev/null on 0, 1 and 2, and its end of the lifeline, once it has set itself up (it
  // closes what it inherited just after the fork, while Start returns).
  SpawnRequest list;
  list.argv = {"/bin/ls", folder};
  list.output = ChildStream::Pipe;
  std::string listed;
  WaitUntil(
      [&] {
        listed = RunToEnd(list, 5s).output;
        return listed == "0\n1\n2\n3\n";
      },
      5);
  EXPECT_EQ(listed, "0\n1\n2\n3\n");
  for (const char* fd : {"0", "1", "2"}) {
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(folder + "/" + fd, error), "/dev/null") << fd;
  }
}

// Without a group to join, a start that asks for one fails, rather than running the program
// somewhere the end of the run would not reach.
TEST(ProcessGroupKeeper, JoiningNoGroupStartsNothing) {
  ChildProcess child;
  EXPECT_EQ(StartMember(0, "exit 0", child), EINVAL);
  EXPECT_FALSE(child.started());
}

}  // namespace
}  // namespace quillet_test
