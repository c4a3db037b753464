/*
 * Checks which folder InstallLogFolder picks for the install log, given three values of the
 * environment and whether the run has root's rights. Each row of the table runs as a test of its
 * own, so a failing row is reported under its name.
 */
#include "protocol/install_log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using quillet_protocol::InstallLogFolder;
using quillet_protocol::LogFolderEnvironment;

struct LogFolderCase {
  const char* name;
  // In the order the rows fill it: the variable that moves the log, the user's state folder, the
  // home folder. A nullptr stands for an unset one.
  LogFolderEnvironment environment;
  bool asRoot;
  std::string folder;
};

class InstallLogFolderTest : public testing::TestWithParam<LogFolderCase> {};

// Root's log is the system's, a user's is in the user's own state folder, and the variable
// moves both; a relative state folder is no folder at all.
TEST_P(InstallLogFolderTest, FollowsTheRunsRightsAndTheUsersStateFolder) {
  EXPECT_EQ(InstallLogFolder(GetParam().environment, GetParam().asRoot), GetParam().folder);
}

// A user's row falls through in steps: /home/a/.state gives /home/a/.state/quillet; with nullptr
// or the relative "state" the home folder gives /home/a/.local/state/quillet; with an empty state
// folder and a relative home nothing is left, and the result is the empty string.
INSTANTIATE_TEST_SUITE_P(
    InstallLog, InstallLogFolderTest,
    testing::Values(
        LogFolderCase{"RootWritesTheSystemLog",
                      {nullptr, "/home/a/.state", "/home/a"},
                      true,
                      "/var/log/quillet"},
        LogFolderCase{
            "VariableMovesRootsLog", {"/tmp/t/log", nullptr, nullptr}, true, "/tmp/t/log"},
        LogFolderCase{"VariableMovesAUsersLog", {"/tmp/t/log", "/s", "/h"}, false, "/tmp/t/log"},
        LogFolderCase{"EmptyVariableIsUnset", {"", nullptr, nullptr}, true, "/var/log/quillet"},
        LogFolderCase{"UserStateHome",
                      {nullptr, "/home/a/.state", "/home/a"},
                      false,
                      "/home/a/.state/quillet"},
        LogFolderCase{"UserHomeWithoutStateHome",
                      {nullptr, nullptr, "/home/a"},
                      false,
                      "/home/a/.local/state/quillet"},
        LogFolderCase{"RelativeStateHomeIsIgnored",
                      {nullptr, "state", "/home/a"},
                      false,
                      "/home/a/.local/state/quillet"},
        LogFolderCase{"UserWithoutAnyFolder", {nullptr, "", "relative"}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet_test
