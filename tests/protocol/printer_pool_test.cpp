/*
 * Checks how a printer pool maps to names: numbered member queues, lock files and device URIs.
 * Building and reading are tested against each other, so that a member's queue name gives back its
 * number and a URI gives back the pool. Input that does not fit gives an empty name, 0 or false.
 */
#include "protocol/printer_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet_test {
namespace {

using namespace quillet_protocol;

TEST(PrinterPoolTest, MembersAreNumberedQueuesOfThePool) {
  EXPECT_EQ(PoolMemberQueue("Corvane_PDF_Printer", 1), "Corvane_PDF_Printer-1");
  EXPECT_EQ(PoolMemberQueue("Q", MAX_POOL_MEMBERS), "Q-" + std::to_string(MAX_POOL_MEMBERS));
  EXPECT_EQ(PoolMemberQueue("Q", 0), "");
  EXPECT_EQ(PoolMemberQueue("Q", MAX_POOL_MEMBERS + 1), "");
  EXPECT_EQ(PoolMemberQueue("..", 1), "");
  // A member's name must fit in a CUPS queue name.
  EXPECT_EQ(PoolMemberQueue(std::string(125, 'q'), 1).size(), 127u);
  // 125 + 3 for "-10" makes 128, one more than the 127 that still fit.
  EXPECT_EQ(PoolMemberQueue(std::string(125, 'q'), 10), "");

  struct Case {
    const char* name;
    int member;
  };
  // The pool name matches without regard to case. The number must be plain decimal from 1 to 64,
  // with no sign, leading zero or trailing text; everything else gives 0.
  const Case cases[] = {
      {"Q-1", 1},  {"q-12", 12},         {"Q-64", 64}, {"Q", 0},     {"Q-", 0},
      {"Q-0", 0},  {"Q-01", 0},          {"Q-65", 0},  {"Q-1x", 0},  {"Q--1", 0},
      {"QQ-1", 0}, {"R-1", 0},           {"Q-+1", 0},  {"Q-1-1", 0}, {"", 0},
      {"-1", 0},   {"Q-99999999999", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PoolMemberNumber(c.name, "Q"), c.member) << c.name;
  EXPECT_EQ(PoolMemberNumber("-1", ""), 0);
  EXPECT_TRUE(IsQueueOfPool("q", "Q"));
  EXPECT_TRUE(IsQueueOfPool("Q-3", "Q"));
  EXPECT_FALSE(IsQueueOfPool("Q-3", ""));
  EXPECT_FALSE(IsQueueOfPool("Q_3", "Q"));
  EXPECT_EQ(PoolLockName(7), "member-7.lock");
}

TEST(PrinterPoolTest, AMembersDeviceUriNamesItsPoolWhateverTheName) {
  for (const std::string pool : {"Corvane_PDF_Printer",
                                 "Dr\xc3\xbc"
                                 "cker%20x",
                                 "a:b?c#d", "~-._", "caf\xc3\xa9 \x01"}) {
    const std::string uri = PoolDeviceUri(pool);
    EXPECT_TRUE(uri.starts_with("quillet:/")) << uri;
    // The search starts at 9, just after "quillet:/".
    EXPECT_EQ(uri.find_first_of(" ?#\x01\xc3", 9), std::string::npos) << uri;
    std::string back;
    EXPECT_TRUE(PoolOfDeviceUri(uri, back)) << uri;
    EXPECT_EQ(back, pool);
  }
  // Starts non-empty to show that an empty pool is really written.
  std::string pool = "left over";
  EXPECT_TRUE(PoolOfDeviceUri("quillet:/", pool));
  EXPECT_EQ(pool, "");  // the queue's own folder
  // Incomplete escapes, dot names, and a slash or 0 byte hidden in an escape are refused.
  for (const char* bad :
       {"", "quillet:", "ipp://host/q", "quillet:/%", "quillet:/%4", "quillet:/%zz", "quillet:/..",
        "quillet:/.", "quillet:/a%2Fb", "quillet:/a/b", "quillet:/a%00b"}) {
    EXPECT_FALSE(PoolOfDeviceUri(bad, pool)) << bad;
    EXPECT_EQ(pool, "") << bad;
  }
}

}  // namespace
}  // namespace quillet_test
