/*
 * Checks that a preset's instance name records the process that made it, as pid and start time,
 * and that presets whose process is gone are taken out of a text of options. Preset() builds lines
 * with PresetInstance, and Running() stands in for the system's process table, so the results
 * don't depend on what really runs. The table cases pass both to WithoutPresetsOfGoneRuns, and the
 * last test reads a name back through PresetRunOf.
 */
#include "preset_instance.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_printer::PresetInstance;
using quillet_printer::PresetRunOf;
using quillet_printer::WithoutPresetsOfGoneRuns;

constexpr const char* kRandom = "0123456789abcdef";

// The processes that run in these cases: pid 100 started at tick 5000, pid 200 at 7000.
std::optional<std::uint64_t> Running(pid_t pid) {
  // A pid that is not in this table gives nullopt, meaning that no such process runs.
  static const std::map<pid_t, std::uint64_t> running = {{100, 5000}, {200, 7000}};
  const auto found = running.find(pid);
  return found == running.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
}

// Ends with a line break, so that cases can join presets freely and a removed one leaves no empty
// line.
std::string Preset(pid_t pid, std::uint64_t start) {
  return "Dest Q-member-1/" + PresetInstance(pid, start, kRandom) + " quillet-job-secret=s\n";
}

// Lines of other programs, and of a version whose names carried no run: never touched.
constexpr const char* kForeignLines =
    "Dest Q/quillet-0123456789abcdef x=1\n"         // no run in the name
    "Dest Q/quillet-300-1-0123456789ABCDEF x=1\n"   // not our hex
    "Dest Q/quillet-300-1-0123456789abcde x=1\n"    // 15 digits
    "Dest Q/quillet-0-1-0123456789abcdef x=1\n"     // pid 0
    "Dest Q/quillet--1-0123456789abcdef x=1\n"      // no pid
    "Dest Q/quillet-+300-1-0123456789abcdef x=1\n"  // not a plain number
    "Dest Q/draft-300-1-0123456789abcdef x=1\n"     // another instance
    "Dest quillet-300-1-0123456789abcdef x=1\n"     // a queue, no instance
    "Default Q-member-1/quillet-300-1-0123456789abcdef\n"
    "Destination Q/quillet-300-1-0123456789abcdef\n";

struct GoneCase {
  std::string name;
  std::string before;
  std::string after;
};
using quillet_test::PrintTo;

// A preset stays only if both numbers match: pid 200 runs, but since tick 7000, so a preset with
// 6999 goes. The foreign lines mostly use pid 300, which does not run, so taking one of them for a
// preset would remove it and fail the case.
const std::vector<GoneCase> kGoneCases = {
    {"live_run_kept", Preset(100, 5000), Preset(100, 5000)},
    {"ended_run_removed", Preset(300, 5000), ""},
    {"pid_taken_by_a_later_process_removed", Preset(200, 6999), ""},
    {"only_the_gone_among_others",
     "Default Q\n" + Preset(300, 1) + "Dest Q sides=one-sided\n" + Preset(100, 5000) +
         Preset(200, 1) + "# note\r\n",
     "Default Q\nDest Q sides=one-sided\n" + Preset(100, 5000) + "# note\r\n"},
    {"foreign_lines_kept", kForeignLines, kForeignLines},
};

class PresetsOfGoneRunsTest : public testing::TestWithParam<GoneCase> {};

TEST_P(PresetsOfGoneRunsTest, RemovesThePresetsOfGoneRunsAlone) {
  const GoneCase& c = GetParam();
  bool changed = false;
  EXPECT_EQ(WithoutPresetsOfGoneRuns(c.before, Running, changed), c.after);
  // The flag must stay false when the text comes back as it was.
  EXPECT_EQ(changed, c.after != c.before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PresetsOfGoneRunsTest, testing::ValuesIn(kGoneCases),
                         [](const auto& info) { return info.param.name; });

// Uses the largest 64-bit start time, 2^64 - 1, which must survive the round trip. One more, 2^64,
// must be refused rather than wrap round to 0.
TEST(PresetInstanceTest, TheNameCarriesItsRun) {
  const std::string name = "Q/" + PresetInstance(4194304, 18446744073709551615u, kRandom);
  EXPECT_EQ(name, "Q/quillet-4194304-18446744073709551615-0123456789abcdef");
  const std::optional<quillet_printer::PresetRun> run = PresetRunOf(name);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->pid, 4194304);
  EXPECT_EQ(run->startTime, 18446744073709551615u);
  EXPECT_FALSE(PresetRunOf("Q/quillet-1-18446744073709551616-0123456789abcdef"));  // too large
}

}  // namespace
}  // namespace quillet_test
