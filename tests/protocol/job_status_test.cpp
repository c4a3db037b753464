/*
 * Checks that StatusName and StatusWideName give the same text for a status, and Unknown for a
 * number that is no status.
 */
#include "protocol/job_status.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace quillet_test {
namespace {

using quillet_protocol::JobStatus;

TEST(StatusNameTest, NamesEveryStatusAndCallsTheRestUnknown) {
  const std::pair<std::int32_t, std::string_view> names[] = {
      {quillet_protocol::StatusNone, "StatusNone"},
      {quillet_protocol::Info, "Info"},
      {quillet_protocol::ReadyToPrint, "ReadyToPrint"},
      {quillet_protocol::Done, "Done"},
      {quillet_protocol::Error, "Error"},
      {quillet_protocol::Cancelled, "Cancelled"},
      {quillet_protocol::InactivityTimeout, "InactivityTimeout"},
      {-1, "Unknown"},
      {7, "Unknown"},
      {INT32_MIN, "Unknown"}};
  for (const auto& [status, name] : names) {
    EXPECT_EQ(quillet_protocol::StatusName(status), name) << status;
    const std::u16string_view wide = quillet_protocol::StatusWideName(status);
    // Copying the UTF-16 units one by one into a narrow string keeps the text because the names
    // are plain ASCII, where a unit and a char have the same value.
    EXPECT_EQ(std::string(wide.begin(), wide.end()), name) << status;
  }
}

}  // namespace
}  // namespace quillet_test
