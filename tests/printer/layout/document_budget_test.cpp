// Documents that cost far more than their size, made by the tests: each is laid out or refused
// with a sentence that names the budget, never a crash; and a page's contents reach its form as
// they are stored, or joined within the budget.
#include "layout/document_budget.h"

#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <functional>
#include <string>

#include "layout/page_form.h"
#include "layout/pdf_layout.h"
#include "support/hostile_pdf.h"
#include "support/named_case.h"

namespace {

using quillet_test::PrintTo;

using quillet_printer::LayOutPdf;
using quillet_printer::LayoutResult;
using quillet_printer::LayoutSettings;
using quillet_printer::MAX_PAGE_TREE_DEPTH;
using quillet_printer::MAX_PAGES;
using quillet_printer::MAX_WHOLE_STREAM_BYTES;
using quillet_test::PdfFromObjects;

// One document and the outcome it must have. `make` is a function, so a document that can run to
// tens of megabytes is built inside its own test and not while the suite is being registered.
struct BombCase {
  const char* name;
  std::function<std::string()> make;
  int pages;           // the sheets made; 0 when the document is refused
  // Read only when `pages` is 0; a case that is laid out gives a value here that no check looks
  // at.
  const char* reason;  // part of the refusal's sentence
};

class BombTest : public ::testing::TestWithParam<BombCase> {};

// The return value, the sheet count and the error must agree: a document that is laid out reports
// its exact number of sheets, and a refused one reports a sentence that holds `reason`.
TEST_P(BombTest, IsLaidOutOrRefusedWithTheBudget) {
  const BombCase& c = GetParam();
  LayoutResult result;
  std::string error;
  const bool laid = LayOutPdf(c.make(), LayoutSettings{}, result, error);
  if (c.pages == 0) {
    EXPECT_FALSE(laid);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // `result` starts fresh in this test, so this shows that a refusal puts no partly written PDF
    // into it.
    EXPECT_EQ(result.pdf, "");
  } else {
    EXPECT_TRUE(laid) << error;
    EXPECT_EQ(result.pages, c.pages);
  }
}

// One page, referenced by its page tree `count` times.
std::string OnePageListed(int count) {
  std::string kids;
  // The list grows with `count` while the document keeps its three objects, so a limit on the
  // number of page objects would not notice it.
  for (int i = 0; i < count; ++i)
    kids += "3 0 R ";
  // /Count stays at 1 however long /Kids becomes. A limit that believed /Count would let this tree
  // by, and the listed entries themselves have to be counted.
  return PdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [" + kids + "] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
}

// Page limits are tried from several sides: one page too many with an honest count, the same with
// a count of 1, a single page with a count that is too high, and a single page listed too often.
// The depth and stream limits each have a case within them and one beyond. The refusals are
// written out as text (20000 pages, 1000 levels, 16 MiB), so a changed limit that reaches the
// sentence has to be changed here too.
INSTANTIATE_TEST_SUITE_P(
    Bombs, BombTest,
    ::testing::Values(
        BombCase{"content_inflating_64_mib",
                 [] { return quillet_test::InflatingContentPdf(64 << 20); }, 1, ""},
        BombCase{"content_in_two_streams",
                 [] { return quillet_test::InflatingContentPdf(4 << 20, 2); }, 1, ""},
        BombCase{"pages_at_the_budget", [] { return quillet_test::ManyPagesPdf(MAX_PAGES); },
                 MAX_PAGES, ""},
        BombCase{"pages_over_the_budget", [] { return quillet_test::ManyPagesPdf(MAX_PAGES + 1); },
                 0, "more than 20000 pages"},
        BombCase{"pages_over_the_budget_claiming_one",
                 [] { return quillet_test::ManyPagesPdf(MAX_PAGES + 1, 1); }, 0,
                 "more than 20000 pages"},
        BombCase{"one_page_claiming_too_many",
                 [] { return quillet_test::ManyPagesPdf(1, MAX_PAGES + 1); }, 0,
                 "more than 20000 pages"},
        BombCase{"one_page_listed_too_often", [] { return OnePageListed(MAX_PAGES + 1); }, 0,
                 "more than 20000 pages"},
        BombCase{"page_tree_at_the_depth_budget",
                 [] { return quillet_test::DeepPageTreePdf(MAX_PAGE_TREE_DEPTH); }, 1, ""},
        BombCase{"page_tree_100000_deep", [] { return quillet_test::DeepPageTreePdf(100000); }, 0,
                 "nested more than 1000 levels"},
        BombCase{"resources_reach_a_chain_of_100000",
                 [] { return quillet_test::ReferenceChainPdf(100000); }, 1, ""},
        BombCase{"object_stream_small", [] { return quillet_test::ObjectStreamPdf(1000); }, 1, ""},
        BombCase{"object_stream_over_the_budget",
                 [] { return quillet_test::ObjectStreamPdf(MAX_WHOLE_STREAM_BYTES + 1); }, 0,
                 "object stream that decodes to more than 16 MiB"},
        BombCase{"appearance_small", [] { return quillet_test::AppearancePdf(1000); }, 1, ""},
        BombCase{"appearance_over_the_budget",
                 [] { return quillet_test::AppearancePdf(MAX_WHOLE_STREAM_BYTES + 1); }, 0,
                 "appearance decodes to more than 16 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// The inflating stream is written as it is stored, not inflated and compressed again.
TEST(BombTest, InflatingContentIsCopiedAsStored) {
  // Made with the same size and drawing commands as the input is expected to hold. The assertion
  // after it proves that the input does contain these bytes, so a change in the helpers shows as a
  // broken setup and not as a fault of the layout.
  const std::string stored =
      quillet_test::DeflatedSpaces(64 << 20, "\n0 0 1 rg 10 10 100 100 re f\n");
  const std::string input = quillet_test::InflatingContentPdf(64 << 20);
  ASSERT_NE(input.find(stored), std::string::npos);
  LayoutResult result;
  std::string error;
  ASSERT_TRUE(LayOutPdf(input, LayoutSettings{}, result, error)) << error;
  EXPECT_NE(result.pdf.find(stored), std::string::npos);
}

// A page of the given content streams (each "data" or, with a leading '~', deflated) in a fresh
// document.
class PageFormTest : public ::testing::Test {
 protected:
  // The page belongs to `pdf_`, which is a member and not a local variable, so the document is
  // still there when a test reads streams through the returned helper or through the form made
  // from it.
  QPDFPageObjectHelper Page(const std::vector<std::string>& contents) {
    pdf_.emptyPDF();
    QPDFObjectHandle streams = QPDFObjectHandle::newArray();
    for (const std::string& content : contents) {
      QPDFObjectHandle stream = pdf_.newStream();
      // With a count of 0 the deflated data is just the text after the '~'; the joining test below
      // relies on getting exactly that text back.
      if (content.starts_with('~'))
        stream.replaceStreamData(quillet_test::DeflatedSpaces(0, content.substr(1)),
                                 QPDFObjectHandle::newName("/FlateDecode"),
                                 QPDFObjectHandle::newNull());
      else
        stream.replaceStreamData(content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
      streams.appendItem(stream);
    }
    // The page carries its own /Resources, so a test can see whether the form took them over.
    QPDFObjectHandle page = pdf_.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << >> >> >>"));
    // PDF allows /Contents to be a stream or an array of streams. One stream is set directly here,
    // so the copying test meets a plain stream and not an array of one.
    page.replaceKey("/Contents", streams.getArrayNItems() == 1 ? streams.getArrayItem(0) : streams);
    QPDFPageDocumentHelper(pdf_).addPage(QPDFPageObjectHelper(page), false);
    return QPDFPageObjectHelper(page);
  }
  // Takes the length from the buffer, so deflated data with zero bytes in it is compared whole.
  static std::string Text(const std::shared_ptr<Buffer>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  }
  QPDF pdf_;
};

TEST_F(PageFormTest, OneStreamIsCopiedAsStoredWithItsFilter) {
  QPDFPageObjectHelper page = Page({"~0 0 1 rg 10 10 100 100 re f"});
  quillet_printer::DecodedBytes budget(0);  // nothing may be decoded
  QPDFObjectHandle form = quillet_printer::PageForm(page, budget);
  EXPECT_EQ(form.getDict().getKey("/Subtype").getName(), "/Form");
  EXPECT_TRUE(form.getDict().getKey("/Resources").isDictionary());
  EXPECT_EQ(form.getDict().getKey("/Filter").getName(), "/FlateDecode");
  // Both sides are read raw, still deflated. The /Filter checked above has to come along with
  // these bytes, or a reader would take the compressed data for drawing commands.
  EXPECT_EQ(Text(form.getRawStreamData()), Text(page.getPageContents()[0].getRawStreamData()));
}

TEST_F(PageFormTest, SeveralStreamsAreJoinedDecodedWithLineEndsBetween) {
  QPDFPageObjectHelper page = Page({"0 0 1 rg", "~10 10 100 100 re f\n", "0 g"});
  quillet_printer::DecodedBytes budget(1000);
  QPDFObjectHandle form = quillet_printer::PageForm(page, budget);
  // Without a separator the first two streams would run together as "rg10", which is no operator.
  // The second stream already ends in a line feed and gets no further one: a single line end
  // stands before "0 g".
  EXPECT_EQ(Text(form.getStreamData()), "0 0 1 rg\n10 10 100 100 re f\n0 g");
}

TEST_F(PageFormTest, JoiningBeyondTheBudgetIsRefused) {
  QPDFPageObjectHelper page = Page({"0 0 1 rg", "~10 10 100 100 re f\n"});
  // The first stream's 8 bytes would fit in 12; the second inflates to 19 and goes past it.
  quillet_printer::DecodedBytes budget(12);
  QPDFObjectHandle form = quillet_printer::PageForm(page, budget);
  // The refusal is expected here and not from PageForm, whose call stands outside this check and
  // would fail the test if it threw: the streams are joined when the form's data is asked for.
  EXPECT_THROW(form.getStreamData(), quillet_printer::BudgetExceeded);
}

}  // namespace
