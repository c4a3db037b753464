// The page objects of a PDF counted as its bytes come in: the same count whatever the size of
// the pieces, and nothing counted that is not a page object.
#include "page_object_counter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.h"

namespace {

using quillet_test::PrintTo;

using quillet_printer::PageObjectCounter;

// The count for `pdf` fed in pieces of `piece` bytes.
int CountInPieces(const std::string& pdf, std::size_t piece) {
  PageObjectCounter counter;
  for (std::size_t at = 0; at < pdf.size(); at += piece)
    counter.Feed(std::string_view(pdf).substr(at, piece));
  return counter.count();
}

struct CounterCase {
  const char* name;
  std::string pdf;
  int pages;
};

class PageObjects : public ::testing::TestWithParam<CounterCase> {};

TEST_P(PageObjects, SameCountForEveryPieceSize) {
  const CounterCase& c = GetParam();
  for (std::size_t piece = 1; piece <= c.pdf.size(); ++piece)
    ASSERT_EQ(CountInPieces(c.pdf, piece), c.pages) << "pieces of " << piece << " bytes";
}

const std::string kThreePages =
    "%PDF-1.7\n1 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page % 1\n/Parent 1 0 R >>\nendobj\n"
    "4 0 obj\n<</Type/Page/Parent 1 0 R>>\nendobj\n"
    "5 0 obj\n<< /Type\r\n  /Page\n/Parent 1 0 R >>\nendobj\n%%EOF\n";

INSTANTIATE_TEST_SUITE_P(
    Driver, PageObjects,
    ::testing::Values(
        // Each way a writer spaces the name: "/Type /Page %", "/Type/Page/", a line break.
        CounterCase{"ThreeSpellings", kThreePages, 3},
        CounterCase{"PageTreeIsNoPage", "<< /Type /Pages /Count 0 >> << /Type /PageLabel >>", 0},
        CounterCase{"OtherTypes", "<< /Type /Catalog >> << /Type /Annot /Subtype /Link >>", 0},
        // The last page object of a stream that ends right after its name is not decided.
        CounterCase{"NameAtTheVeryEnd", "<< /Type /Page>> << /Type /Page", 1},
        CounterCase{"Empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageObjectCounter, ALongGapBetweenTheNamesIsNotWaitedFor) {
  PageObjectCounter counter;
  counter.Feed("<< /Type" + std::string(200, ' '));
  counter.Feed("/Page >>");
  EXPECT_EQ(counter.count(), 0);
  counter.Feed("<< /Type /Page >>");
  EXPECT_EQ(counter.count(), 1);
}

}  // namespace
