/*
 * Checks that the narrow and the wide name of a job status agree, and that numbers outside the
 * named set, negative ones included, come back as "Unknown".
 */
#include "protocol/job_status.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace quillet_test {
namespace {

using quillet_impl::JobStatus;

TEST(StatusNameTest, NamesEveryStatusAndCallsTheRestUnknown) {
  const std::pair<std::int32_t, std::string_view> names[] = {
      {quillet_impl::StatusNone, "StatusNone"},
      {quillet_impl::Info, "Info"},
      {quillet_impl::ReadyToPrint, "ReadyToPrint"},
      {quillet_impl::Done, "Done"},
      {quillet_impl::Error, "Error"},
      {quillet_impl::Cancelled, "Cancelled"},
      {quillet_impl::InactivityTimeout, "InactivityTimeout"},
      {-1, "Unknown"},
      {7, "Unknown"},
      {INT32_MIN, "Unknown"}};
  for (const auto& [status, name] : names) {
    EXPECT_EQ(quillet_impl::StatusName(status), name) << status;
    const std::u16string_view wide = quillet_impl::StatusWideName(status);
    // Narrowing unit by unit keeps the text intact because the names are plain ASCII.
    EXPECT_EQ(std::string(wide.begin(), wide.end()), name) << status;
  }
}

}  // namespace
}  // namespace quillet_test
