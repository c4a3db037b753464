#include "protocol/job_stream_spool.h"

#include <gtest/gtest.h>

namespace quillet_test {
namespace {

using quillet_protocol::DEFAULT_SPOOL_DIR;
using quillet_protocol::SpoolDirectoryFrom;

// The folder every program finds from its own $QUILLET_SPOOL_DIR: an unset or empty variable
// means the installed spool folder, anything else is taken as it is.
TEST(JobStreamSpoolTest, TheSpoolFolderIsTheVariablesValueOrTheDefault) {
  EXPECT_EQ(SpoolDirectoryFrom(nullptr), DEFAULT_SPOOL_DIR);
  EXPECT_EQ(SpoolDirectoryFrom(""), DEFAULT_SPOOL_DIR);
  EXPECT_EQ(SpoolDirectoryFrom("/tmp/private spool"), "/tmp/private spool");
}

}  // namespace
}  // namespace quillet_test
