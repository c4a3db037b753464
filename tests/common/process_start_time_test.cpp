#include "common/posix/process_start_time.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_common::posix::ProcessStartTime;
using quillet_common::posix::StartTimeFromStat;

// Fields 3 to 21 of a stat line, then field 22 (the start time) 4242 and what follows.
constexpr const char* kAfterName =
    " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 4242 12345 67 18446744073709551615\n";

struct StatCase {
  std::string name;
  std::string stat;
  std::optional<std::uint64_t> startTime;
};
using quillet_test::PrintTo;

const std::vector<StatCase> kStatCases = {
    {"plain_name", std::string("77 (sleep)") + kAfterName, 4242},
    // A program may name itself anything: the fields count from the last ')'.
    {"name_with_blanks_and_parentheses", std::string("77 (a) 9 9 (b) c)") + kAfterName, 4242},
    {"last_field_at_the_end", "77 (x) S 1 1 1 0 -1 4 1 0 0 0 1 2 0 0 20 0 1 0 99", 99},
    {"too_few_fields", "77 (x) S 1 1 1 0 -1 4 1 0 0 0 1 2 0 0 20 0 1 0", std::nullopt},
    {"not_a_number", "77 (x) S 1 1 1 0 -1 4 1 0 0 0 1 2 0 0 20 0 1 0 9x9 1", std::nullopt},
    {"no_name", "77 x S 1 1 1 0 -1 4 1 0 0 0 1 2 0 0 20 0 1 0 99 1", std::nullopt},
    {"empty", "", std::nullopt},
};

class StartTimeFromStatTest : public testing::TestWithParam<StatCase> {};

TEST_P(StartTimeFromStatTest, ReadsField22) {
  EXPECT_EQ(StartTimeFromStat(GetParam().stat), GetParam().startTime);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartTimeFromStatTest, testing::ValuesIn(kStatCases),
                         [](const auto& info) { return info.param.name; });

// A running process has a start time of its own, the same at each reading; a later process
// started after it; a process that has ended and been reaped has none.
TEST(ProcessStartTimeTest, NamesARunningProcessAndNoneOnceItIsGone) {
  const std::optional<std::uint64_t> mine = ProcessStartTime(::getpid());
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(ProcessStartTime(::getpid()), mine);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    ::close(pipeFds[1]);
    [[maybe_unused]] const ssize_t n = ::read(pipeFds[0], &byte, 1);
    ::_exit(0);
  }
  ::close(pipeFds[0]);
  const std::optional<std::uint64_t> childs = ProcessStartTime(child);
  ASSERT_TRUE(childs.has_value());
  EXPECT_GE(*childs, *mine);
  ::close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(ProcessStartTime(child), std::nullopt);
  EXPECT_EQ(ProcessStartTime(0), std::nullopt);
  EXPECT_EQ(ProcessStartTime(-1), std::nullopt);
}

}  // namespace
}  // namespace quillet_test
