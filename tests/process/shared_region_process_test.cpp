// The real module against a real region made by the SDK stand-in: the load's lines and exit
// status, the lock rule across processes, what the module leaves in the SDK's record, and the
// removal of the module's own objects.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/named_case.h"
#include "support/no_print_server.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

constexpr int kSettingsLoadFailed = 254;  // exit code -2
constexpr int kPrinterSetUpFailed = 253;  // exit code -3

const std::string kGetFailed = "Quillet Error: Failed to get settings from shared memory.\n";
const std::string kInsufficient =
    "Quillet Error: internal memory map size for settings and communication insufficient.\n";

std::string OpenFailed(const std::string& id) {
  return "Quillet Error: Failed to open memory map for communutation (or config) using the "
         "provided id '" +
         id + "'.\n";
}

// What a stand-in run printed, taken apart.
struct StandinRun {
  ChildResult child;
  std::string region;      // the name from "sdk: region <name>"
  std::string before;      // the stand-in's lines before the module's
  std::string module;      // everything the module printed
  std::string moduleExit;  // the number from "sdk: module exit <n>"
  std::string record;      // "sdk: record ..." (without "sdk: record " and the line end)
};

// The stand-in is built beside the module; QUILLET_TEST_BIN_DIR names that folder.
std::string StandinPath() {
  std::string dir = TestEnv("QUILLET_TEST_BIN_DIR");
  if (dir.empty()) {
    const std::string module = TestEnv("QUILLET_MODULE");
    dir = module.substr(0, module.rfind('/'));
  }
  return dir + "/sdk_standin";
}

// Runs the stand-in with `args` and the module (which finds no print server), and splits its
// output.
StandinRun RunStandin(std::vector<std::string> args) {
  args.push_back("--module=" + TestEnv("QUILLET_MODULE"));
  StandinRun run;
  run.child = RunChild(StandinPath(), args, WithEnvironment({NoPrintServer()}));
  const std::string& out = run.child.out;
  const std::string first = "sdk: region ";
  if (out.rfind(first, 0) != 0)
    return run;
  const std::size_t firstEnd = out.find('\n');
  run.region = out.substr(first.size(), firstEnd - first.size());
  // The stand-in's own lines before the module's begin with "sdk: ".
  std::size_t pos = firstEnd + 1;
  while (out.compare(pos, 5, "sdk: ") == 0 && out.compare(pos, 17, "sdk: module exit ") != 0) {
    const std::size_t end = out.find('\n', pos);
    run.before += out.substr(pos, end + 1 - pos);
    pos = end + 1;
  }
  const std::size_t exitAt = out.find("sdk: module exit ", pos);
  if (exitAt == std::string::npos)
    return run;
  run.module = out.substr(pos, exitAt - pos);
  const std::size_t exitEnd = out.find('\n', exitAt);
  run.moduleExit = out.substr(exitAt + 17, exitEnd - exitAt - 17);
  const std::size_t recordAt = out.find("sdk: record ", exitEnd);
  if (recordAt != std::string::npos) {
    run.record = out.substr(recordAt + 12, out.find('\n', recordAt) - recordAt - 12);
  }
  return run;
}

// Every stand-in run must end with the module's own status and no signal.
void ExpectModuleExit(const StandinRun& run, int status) {
  EXPECT_EQ(run.child.err, "");
  EXPECT_EQ(run.child.signal, 0);
  EXPECT_EQ(run.moduleExit, std::to_string(status)) << run.child.out;
  EXPECT_EQ(run.child.exitStatus, status) << run.child.out;
}

// The module got past the settings load: none of the load's lines was printed.
void ExpectPastTheLoad(const StandinRun& run) {
  EXPECT_EQ(run.module.find("memory map"), std::string::npos) << run.module;
  EXPECT_EQ(run.module.find(kGetFailed), std::string::npos) << run.module;
  EXPECT_EQ(run.module.rfind("Quillet ", 0), 0u) << run.module;
}

class SharedRegionProcessTest : public testing::Test {
 protected:
  // A configuration file in the test's folder.
  std::string ConfigFile(const std::string& json) { return dir_.Write("settings.json", json); }

  // A printer name that no spooler knows.
  const std::string missingPrinter = "Quillet Test Missing " + std::to_string(::getpid());
  TempDir dir_;
};

struct LoadFailureCase {
  const char* what;
  std::vector<std::string> args;
  bool withConfigFile;
  enum { OpenLine, GetLine, InsufficientLine } line;
  const char* reason;  // what the line after the load's own says, in part
};

class LoadFailureProcessTest : public SharedRegionProcessTest,
                               public testing::WithParamInterface<LoadFailureCase> {};

TEST_P(LoadFailureProcessTest, PrintsExactlyTheLoadLineAndExitsWith254) {
  const LoadFailureCase& c = GetParam();
  std::vector<std::string> args = c.args;
  if (c.withConfigFile) {
    args.push_back("--module-arg=--config-file=" +
                   ConfigFile(R"({"printing-method": 0, "printer-name": "File Printer"})"));
  }
  const StandinRun run = RunStandin(args);
  ASSERT_FALSE(run.region.empty()) << run.child.out << run.child.err;
  const std::string expected = c.line == LoadFailureCase::OpenLine  ? OpenFailed(run.region)
                               : c.line == LoadFailureCase::GetLine ? kGetFailed
                                                                    : kInsufficient;
  // The load's own line, then one more that says why.
  ASSERT_EQ(run.module.substr(0, expected.size()), expected);
  const std::string why = run.module.substr(expected.size());
  EXPECT_EQ(why.rfind("Quillet Info: ", 0), 0u) << why;
  EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), why.size() - 1) << why;
  ExpectModuleExit(run, kSettingsLoadFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailureProcessTest,
    testing::Values(LoadFailureCase{"zero_guid",
                                    {"--zero-guid", "--method=0"},
                                    false,
                                    LoadFailureCase::OpenLine,
                                    "all-zero GUID"},
                    LoadFailureCase{"zero_guid_with_file",
                                    {"--zero-guid"},
                                    true,
                                    LoadFailureCase::OpenLine,
                                    "all-zero GUID"},
                    LoadFailureCase{"region_of_16_bytes",
                                    {"--region-size=16"},
                                    false,
                                    LoadFailureCase::OpenLine,
                                    "holds 16 bytes"},
                    LoadFailureCase{"region_of_31_bytes",
                                    {"--region-size=31"},
                                    true,
                                    LoadFailureCase::OpenLine,
                                    "holds 31 bytes"},
                    LoadFailureCase{"header_only_region",
                                    {"--region-size=32", "--method=0"},
                                    false,
                                    LoadFailureCase::GetLine,
                                    "do not fit in the 32"},
                    LoadFailureCase{"header_only_region_with_file",
                                    {"--region-size=32"},
                                    true,
                                    LoadFailureCase::InsufficientLine,
                                    "do not fit in the 32"},
                    LoadFailureCase{"settings_size_2663",
                                    {"--settings-size=2663", "--method=0"},
                                    false,
                                    LoadFailureCase::GetLine,
                                    "settings size of 2663"},
                    LoadFailureCase{"settings_size_2663_with_file",
                                    {"--settings-size=2663"},
                                    true,
                                    LoadFailureCase::InsufficientLine,
                                    "settings size of 2663"},
                    LoadFailureCase{"bad_magic",
                                    {"--magic=CORW", "--method=0"},
                                    false,
                                    LoadFailureCase::GetLine,
                                    "magic is not"},
                    LoadFailureCase{"offset_beyond_region",
                                    {"--settings-offset=100", "--method=0"},
                                    false,
                                    LoadFailureCase::GetLine,
                                    "at offset 100"},
                    LoadFailureCase{"offset_beyond_region_with_file",
                                    {"--settings-offset=100"},
                                    true,
                                    LoadFailureCase::InsufficientLine,
                                    "at offset 100"},
                    LoadFailureCase{"offset_far_beyond",
                                    {"--settings-offset=0xfffffff0", "--method=0"},
                                    false,
                                    LoadFailureCase::GetLine,
                                    "at offset 4294967280"},
                    LoadFailureCase{"offset_inside_header",
                                    {"--settings-offset=8", "--region-size=4096"},
                                    true,
                                    LoadFailureCase::InsufficientLine,
                                    "settings size of"}),
    [](const auto& info) { return std::string(info.param.what); });

struct MissingIdCase {
  const char* what;
  std::string id;
  std::string reason;  // the line after the load's own, without its prefix
};

class MissingRegionProcessTest : public testing::TestWithParam<MissingIdCase> {};

TEST_P(MissingRegionProcessTest, QuotesTheIdAndExitsWith254) {
  const std::string id = GetParam().id;
  const ChildResult result = RunChild(TestEnv("QUILLET_MODULE"), {"--config-id=" + id},
                                      WithEnvironment({NoPrintServer()}));
  EXPECT_EQ(result.out, OpenFailed(id) + "Quillet Info: " + GetParam().reason + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, kSettingsLoadFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingRegionProcessTest,
    testing::Values(
        MissingIdCase{"plain", "atMemMap_00000000-0000-0000-0000-" + std::to_string(::getpid()),
                      "The shared-memory object '/atMemMap_00000000-0000-0000-0000-" +
                          std::to_string(::getpid()) +
                          "' cannot be opened: No such file or directory."},
        MissingIdCase{"leading_slash", "/quillet_no_such_region_" + std::to_string(::getpid()),
                      "The shared-memory object '/quillet_no_such_region_" +
                          std::to_string(::getpid()) +
                          "' cannot be opened: No such file or directory."},
        MissingIdCase{"inner_slash", "quillet/no/such",
                      "'quillet/no/such' cannot name a shared-memory object."},
        MissingIdCase{"utf8", "r\xc3\xa9gion-\xe2\x82\xac",
                      "The shared-memory object '/r\xc3\xa9gion-\xe2\x82\xac' cannot be opened: No "
                      "such file or directory."}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SharedRegionProcessTest, AValidRegionTakesTheModuleToThePrinterStageWithoutAStatus) {
  const StandinRun run =
      RunStandin({"--method=0", "--printer=" + missingPrinter, "--output=/tmp/never.pdf"});
  ExpectModuleExit(run, kPrinterSetUpFailed);
  ExpectPastTheLoad(run);
  // Set-up failed before ReadyToPrint, so no status was written and the record is as it was.
  EXPECT_EQ(run.record, "magic=CORV status=0 job-id=0 pages-printed=0 method=0 printer=" +
                            missingPrinter + " input= output=/tmp/never.pdf");
}

TEST_F(SharedRegionProcessTest, TheConfigIdMayCarryTheLeadingSlash) {
  const std::string name = "quillet_slash_" + std::to_string(::getpid());
  const StandinRun run = RunStandin(
      {"--name=" + name, "--config-id=/" + name, "--method=0", "--printer=" + missingPrinter});
  ExpectModuleExit(run, kPrinterSetUpFailed);
  ExpectPastTheLoad(run);
}

TEST_F(SharedRegionProcessTest, APrinterNameWithoutTerminatorIsCutAt259Characters) {
  const StandinRun run = RunStandin({"--method=0", "--no-terminator"});
  ExpectModuleExit(run, kPrinterSetUpFailed);
  ExpectPastTheLoad(run);
  EXPECT_NE(run.module.find("'" + std::string(259, 'N') + "'"), std::string::npos) << run.module;
  EXPECT_EQ(run.module.find(std::string(260, 'N')), std::string::npos);
}

TEST_F(SharedRegionProcessTest, AConfigFileOverwritesTheSdkRecord) {
  const std::string config = ConfigFile(R"({"printer-name": ")" + missingPrinter +
                                        R"(", "printing-method": 0, "output-file": "/tmp/f.pdf"})");
  const StandinRun run =
      RunStandin({"--magic=XXXX", "--method=3", "--printer=SDK Printer", "--input=/sdk/in.txt",
                  "--module-arg=--config-file=" + config});
  ExpectModuleExit(run, kPrinterSetUpFailed);
  ExpectPastTheLoad(run);
  EXPECT_EQ(run.record, "magic=CORV status=0 job-id=0 pages-printed=0 method=0 printer=" +
                            missingPrinter + " input= output=/tmp/f.pdf");
}

TEST_F(SharedRegionProcessTest, TheModuleWaitsForTheSdkToReleaseTheLock) {
  const StandinRun run =
      RunStandin({"--hold-lock-ms=300", "--method=0", "--printer=" + missingPrinter});
  ExpectModuleExit(run, kPrinterSetUpFailed);
  // Everything the module printed came after the SDK's last line before its release.
  EXPECT_EQ(run.before, "sdk: holding lock\nsdk: releasing lock\n") << run.child.out;
  ExpectPastTheLoad(run);
}

TEST_F(SharedRegionProcessTest, AFailedLoadIsReportedOnlyAfterTheSdkReleasesTheLock) {
  const StandinRun run = RunStandin({"--hold-lock-ms=300", "--magic=NONE"});
  EXPECT_EQ(run.before, "sdk: holding lock\nsdk: releasing lock\n") << run.child.out;
  EXPECT_EQ(run.module, kGetFailed + "Quillet Info: The record's magic is not \"CORV\".\n");
  ExpectModuleExit(run, kSettingsLoadFailed);
}

TEST_F(SharedRegionProcessTest, AnSdkThatDiesHoldingTheLockDoesNotStopTheModule) {
  const StandinRun run =
      RunStandin({"--die-holding-lock=300", "--method=0", "--printer=" + missingPrinter});
  ExpectModuleExit(run, kPrinterSetUpFailed);
  ExpectPastTheLoad(run);
  EXPECT_NE(run.child.out.find("sdk: holder ended 137\n"), std::string::npos) << run.child.out;
}

// The module runs with a /dev/shm of its own (a private mount namespace with a fresh tmpfs), so
// what is left there afterwards is exactly what it left behind, whatever other tests run beside.
TEST_F(SharedRegionProcessTest, APrivateRegionIsRemovedWhenTheModuleExits) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a /dev/shm of the module's own";
  }
  const std::string config =
      ConfigFile(R"({"printer-name": ")" + missingPrinter + R"(", "printing-method": 0})");
  const std::string script =
      "mount -t tmpfs quillet-test /dev/shm || exit 99; \"$0\" \"$1\"; status=$?; "
      "ls -A /dev/shm; exit $status";
  for (const std::string& last : {std::string("printer stage"), std::string("load failure")}) {
    SCOPED_TRACE(last);
    const std::string argument = last == "printer stage"
                                     ? "--config-file=" + config
                                     : "--config-file=" + dir_.Write("bad.json", "{}");
    const ChildResult result = RunChild("/usr/bin/unshare",
                                        {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                         script, TestEnv("QUILLET_MODULE"), argument},
                                        WithEnvironment({NoPrintServer()}));
    ASSERT_NE(result.exitStatus, 99) << "no private /dev/shm: " << result.err;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus,
              last == "printer stage" ? kPrinterSetUpFailed : kSettingsLoadFailed)
        << result.out;
    // The module's own lines end in "\n"; anything after the last of them is what ls found.
    EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
    const std::string leftBehind = result.out.substr(result.out.rfind("Quillet "));
    EXPECT_EQ(leftBehind.find("atMemMap"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace quillet_test
