// The real module binary on its command line: its exact output bytes and exit status.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

const std::string kBannerAndNotice =
    "QuilletModule 1.0.0.1.\n"
    "This module was not designed to run as a standalone application: its features are "
    "available via the Corvane SDK.\n";

struct ProcessCase {
  // Becomes the test name's suffix through the generator below, so it must be unique and hold just
  // letters, digits and underscores.
  const char* what;
  std::vector<std::string> args;
  std::string out;
  // The parent receives only the low eight bits of an exit code, so -1 arrives as 255.
  int status;
};

class CommandLineProcessTest : public testing::TestWithParam<ProcessCase> {};

TEST_P(CommandLineProcessTest, PrintsExactlyAndExitsWithTheStageCode) {
  const ProcessCase& c = GetParam();
  const ChildResult result = RunChild(TestEnv("QUILLET_MODULE"), c.args);
  EXPECT_EQ(result.out, c.out);
  // Error lines are expected on standard output, so standard error must stay empty even in the
  // failing cases.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, c.status);
}

// The first three cases show that an empty config file name or a pause alone gives the module
// nothing to run, so it prints the banner. In "unknown_option" the bad option sits between two
// valid ones, and the single expected line shows that neither x nor y is tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineProcessTest,
    testing::Values(
        ProcessCase{"no_arguments", {}, kBannerAndNotice, 255},
        ProcessCase{"empty_config_file", {"--config-file="}, kBannerAndNotice, 255},
        ProcessCase{"pause_only", {"--pause=1"}, kBannerAndNotice, 255},
        ProcessCase{"unknown_option",
                    {"--config-id=x", "--bad=1", "--config-file=y"},
                    "Quillet Error: Unknown paramater '--bad=1'.\n",
                    255},
        ProcessCase{"no_equals",
                    {"--config-file"},
                    "Quillet Error: Unknown paramater '--config-file'.\n",
                    255},
        ProcessCase{"single_dash",
                    {"-config-file=a"},
                    "Quillet Error: Unknown paramater '-config-file=a'.\n",
                    255},
        ProcessCase{"utf8_argument",
                    {"--n\xc3\xa4me=\xe2\x82\xac"},
                    "Quillet Error: Unknown paramater '--n\xc3\xa4me=\xe2\x82\xac'.\n",
                    255},
        // Invalid UTF-8 on the command line comes back as U+FFFD, never as broken bytes.
        ProcessCase{"invalid_utf8_argument",
                    {"--x\xff"},
                    "Quillet Error: Unknown paramater '--x\xef\xbf\xbd'.\n",
                    255}),
    [](const auto& info) { return std::string(info.param.what); });

// A plain TEST can share the suite name because the parameterized tests are registered under
// "Cases/CommandLineProcessTest".
TEST(CommandLineProcessTest, RunsWhenCopiedAloneIntoAnotherFolder) {
  TempDir dir;
  const std::string copy = dir.path() + "/QuilletModule";
  // cp carries over the execute bits that the next run needs; a failed copy ends the test here.
  ASSERT_EQ(RunChild("/bin/cp", {TestEnv("QUILLET_MODULE"), copy}).exitStatus, 0);
  const ChildResult result = RunChild(copy, {});
  EXPECT_EQ(result.out, kBannerAndNotice);
  EXPECT_EQ(result.exitStatus, 255);
}

}  // namespace
}  // namespace quillet_test
