/*
 * Checks how a pool's member queues are named and recognised, and how a device URI carries the
 * pool's name. Names are built and then taken apart again, with many near misses that must not
 * count as members. The URI tests send awkward names through the encoding and back and refuse URIs
 * that don't decode to a plain folder name.
 */
#include "protocol/printer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quillet_test {
namespace {

using namespace quillet_protocol;

TEST(PrinterPoolTest, MembersAreNumberedQueuesOfThePool) {
  EXPECT_EQ(PoolMemberQueue("Corvane_PDF_Printer", 1), "Corvane_PDF_Printer-member-1");
  EXPECT_EQ(PoolMemberQueue("Q", MAX_POOL_MEMBERS), "Q-member-" + std::to_string(MAX_POOL_MEMBERS));
  // A member number outside 1 to MAX_POOL_MEMBERS, or a pool name that is no usable queue name,
  // gives the empty string.
  EXPECT_EQ(PoolMemberQueue("Q", 0), "");
  EXPECT_EQ(PoolMemberQueue("Q", MAX_POOL_MEMBERS + 1), "");
  EXPECT_EQ(PoolMemberQueue("..", 1), "");
  // A member's name must fit in a CUPS queue name.
  EXPECT_EQ(PoolMemberQueue(std::string(118, 'q'), 1).size(), 127u);
  // The suffix "-member-1" is 9 characters, so 118 + 9 = 127 still fits; the second digit of 10
  // makes it 128, and the name is refused rather than cut.
  EXPECT_EQ(PoolMemberQueue(std::string(118, 'q'), 10), "");

  struct Case {
    const char* name;
    int member;
  };
  // The pool name and the word "member" match in any case, but the number has to be in its plain
  // form: a leading zero, a sign, a trailing letter, or a value over 64 or too large for an int
  // gives 0, which means no member.
  const Case cases[] = {
      {"Q-member-1", 1},  {"q-MEMBER-12", 12},        {"Q-member-64", 64},
      {"Q", 0},           {"Q-member-", 0},           {"Q-member-0", 0},
      {"Q-member-01", 0}, {"Q-member-65", 0},         {"Q-member-1x", 0},
      {"Q-member--1", 0}, {"QQ-member-1", 0},         {"R-member-1", 0},
      {"Q-member-+1", 0}, {"Q-member-1-member-1", 0}, {"", 0},
      {"Q-1", 0},         {"-member-1", 0},           {"Q-member-99999999999", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PoolMemberNumber(c.name, "Q"), c.member) << c.name;
  // An empty pool has no members, even where the text before the suffix is just as empty.
  EXPECT_EQ(PoolMemberNumber("-member-1", ""), 0);
  EXPECT_TRUE(IsQueueOfPool("q", "Q"));
  EXPECT_TRUE(IsQueueOfPool("Q-member-3", "Q"));
  EXPECT_FALSE(IsQueueOfPool("Q-member-3", ""));
  EXPECT_FALSE(IsQueueOfPool("Q-3", "Q"));
  EXPECT_EQ(PoolLockName(7), "member-7.lock");
}

// No printer may take a name of the member form, whatever its pool: then no printer's queue is
// ever another printer's member. Earlier installers' members are still recognised for removal.
TEST(PrinterPoolTest, TheMemberFormIsKeptForMembers) {
  // Here no pool is given, so any non-empty text may stand before the suffix: "A-member-member-2"
  // is member 2 of "A-member".
  const std::pair<const char*, bool> names[] = {
      {"Corvane_PDF_Printer-member-1", true},
      {"A-member-member-2", true},
      {"x-MEMBER-64", true},
      {"Corvane_PDF_Printer-1", false},
      {"A-member-65", false},
      {"A-member-1x", false},
      {"A-member", false},
      {"-member-1", false},
      {"A-member-1_copy", false},
      {"member-1", false},
  };
  for (const auto& [name, member] : names)
    EXPECT_EQ(IsPoolMemberName(name), member) << name;
  // The former form has the number directly after the pool name; the present form is not taken for
  // it.
  EXPECT_EQ(FormerPoolMemberNumber("Corvane_PDF_Printer-3", "Corvane_PDF_Printer"), 3);
  EXPECT_EQ(FormerPoolMemberNumber("Corvane_PDF_Printer-member-3", "Corvane_PDF_Printer"), 0);
}

TEST(PrinterPoolTest, AMembersDeviceUriNamesItsPoolWhateverTheName) {
  for (const std::string pool : {"Corvane_PDF_Printer",
                                 "Dr\xc3\xbc"
                                 "cker%20x",
                                 "a:b?c#d", "~-._", "caf\xc3\xa9 \x01"}) {
    const std::string uri = PoolDeviceUri(pool);
    EXPECT_TRUE(uri.starts_with("quillet:/")) << uri;
    // The search starts at 9, the length of "quillet:/", so just the encoded name is tested for
    // characters that would end or split the URI.
    EXPECT_EQ(uri.find_first_of(" ?#\x01\xc3", 9), std::string::npos) << uri;
    std::string back;
    EXPECT_TRUE(PoolOfDeviceUri(uri, back)) << uri;
    EXPECT_EQ(back, pool);
  }
  // Filled beforehand, so that the empty result proves the function cleared it.
  std::string pool = "left over";
  EXPECT_TRUE(PoolOfDeviceUri("quillet:/", pool));
  EXPECT_EQ(pool, "");  // the queue's own folder
  // These are another scheme, broken percent codes, dot names, and names holding a slash or a zero
  // byte, plain or encoded. A refused URI also leaves the name empty.
  for (const char* bad :
       {"", "quillet:", "ipp://host/q", "quillet:/%", "quillet:/%4", "quillet:/%zz", "quillet:/..",
        "quillet:/.", "quillet:/a%2Fb", "quillet:/a/b", "quillet:/a%00b"}) {
    EXPECT_FALSE(PoolOfDeviceUri(bad, pool)) << bad;
    EXPECT_EQ(pool, "") << bad;
  }
}

}  // namespace
}  // namespace quillet_test
