// HTML printed by the browser and by the office suite, and an OpenDocument text converted by
// the suite, each for A4, Letter and A5 sheets: the pages are the sheet (or the document's own
// page), the text is at 100 %, links and bookmarks are there, a script's code never shows, and
// two runs give the same pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/page_format.h"
#include "common/posix/program_search.h"
#include "office_pdf.h"
#include "protocol/office_suite.h"
#include "render/browser_print.h"
#include "support/child_process.h"
#include "support/named_case.h"
#include "support/pdf_reading.h"

namespace quillet_test {
namespace {

using namespace std::chrono_literals;
using quillet_common::PageFormat;
using quillet_printer::ConvertToPdf;
using quillet_protocol::OfficeComponent;
using quillet_protocol::OfficeTypeByExtension;
using quillet_test::PrintTo;

// The office suite's program when its Writer is installed; "" otherwise.
std::string WriterProgram() {
  return quillet_common::posix::FindProgramBeside(
      quillet_protocol::OFFICE_PROGRAMS,
      quillet_protocol::OfficeComponentLibrary(OfficeComponent::Writer));
}

// Headings, a link, body text of 20 pt, a script that writes a line, an image from another host
// (refused: its error handler says so), and enough paragraphs for several pages.
std::string PageWithScript() {
  std::string html =
      "<!DOCTYPE html><html><head><title>Sample</title>"
      "<style>body { font-family: 'DejaVu Sans'; font-size: 20pt }</style>"
      "<script>var secretScriptCode = 42; document.addEventListener('DOMContentLoaded', () =>"
      " document.body.insertAdjacentHTML('afterbegin', '<p>WrittenByScript</p>'));</script>"
      "</head><body><h1>Heading One</h1>"
      "<p>Read <a href=\"https://example.org/target\">the target</a> now.</p>"
      "<img src=\"http://192.0.2.1/picture.png\" "
      "onerror=\"this.insertAdjacentHTML('afterend', '<p>PictureRefused</p>')\">"
      "<h2>Sub Heading</h2>";
  for (int i = 0; i < 60; ++i)
    html += "<p>Paragraph " + std::to_string(i) + " of the body.</p>";
  return html + "</body></html>";
}

struct Sheet {
  const char* name;
  double width, height;
};

const std::vector<Sheet> kSheets = {
    {"A4", 595.28, 841.89}, {"Letter", 612, 792}, {"A5", 419.53, 595.28}};

PageFormat FormatOf(const Sheet& sheet) {
  return PageFormat{sheet.width, sheet.height, 36, 36, 36, 36};
}

// The JSON qpdf gives of the PDF, where links' URIs and the outline's titles are.
std::string QpdfJson(const std::string& pdf) {
  return RunChild("/usr/bin/qpdf", {"--json", pdf}).out;
}

// The height of the first box of `word`, 0 when it is not there.
double WordHeight(const std::string& pdf, const std::string& word) {
  for (const WordBox& box : ReadWordBoxes(pdf)) {
    if (box.word == word)
      return box.yMax - box.yMin;
  }
  return 0;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// What every print of PageWithScript shows, whoever made it.
void ExpectPrintOfPage(const std::string& pdf, const Sheet& sheet, bool scriptRuns) {
  const PdfInfo info = ReadPdfInfo(pdf);
  // The browser rounds the paper to its own unit, less than a point off.
  EXPECT_NEAR(info.width, sheet.width, 1);
  EXPECT_NEAR(info.height, sheet.height, 1);
  EXPECT_GT(info.pages, 1);
  // 20 pt text at 100 %: its words are 20 pt to 1.5 times that high, never scaled down.
  const double height = WordHeight(pdf, "Paragraph");
  EXPECT_GE(height, 20.0);
  EXPECT_LE(height, 30.0);
  const std::vector<std::string> lines = ReadPdfLines(pdf);
  EXPECT_FALSE(HasLine(lines, "secretScriptCode"));
  EXPECT_TRUE(HasLine(lines, "Heading One"));
  if (scriptRuns) {
    EXPECT_TRUE(HasLine(lines, "WrittenByScript"));
    EXPECT_TRUE(HasLine(lines, "PictureRefused"));
  }
  const std::string json = QpdfJson(pdf);
  EXPECT_NE(json.find("https://example.org/target"), std::string::npos);
  EXPECT_NE(json.find("\"title\": \"Heading One\""), std::string::npos);
  EXPECT_NE(json.find("\"title\": \"Sub Heading\""), std::string::npos);
}

class DocumentPdfTest : public ::testing::TestWithParam<Sheet> {
 protected:
  TempDir docs_;
};

TEST_P(DocumentPdfTest, TheBrowserPrintsThePageForTheSheetTheSameEachTime) {
  const std::string browser = quillet_printer::render::FindBrowserProgram();
  if (browser.empty())
    GTEST_SKIP() << "no browser installed (Debian package chromium)";
  const std::string html = docs_.Write("page.html", PageWithScript());
  const auto first =
      quillet_printer::render::PrintWithBrowser(browser, html, FormatOf(GetParam()), 120s);
  ASSERT_FALSE(first.pdfPath.empty()) << first.error;
  ExpectPrintOfPage(first.pdfPath, GetParam(), true);
  const auto second =
      quillet_printer::render::PrintWithBrowser(browser, html, FormatOf(GetParam()), 120s);
  ASSERT_FALSE(second.pdfPath.empty()) << second.error;
  EXPECT_EQ(ReadPdfInfo(second.pdfPath).pages, ReadPdfInfo(first.pdfPath).pages);
}

TEST_P(DocumentPdfTest, TheSuiteTypesetsHtmlForTheSheet) {
  const std::string soffice = WriterProgram();
  if (soffice.empty())
    GTEST_SKIP() << "no LibreOffice Writer installed";
  const std::string html = docs_.Write("page.html", PageWithScript());
  const PageFormat page = FormatOf(GetParam());
  const auto first = ConvertToPdf(soffice, *OfficeTypeByExtension("html"), html, 120s, 0, &page);
  ASSERT_FALSE(first.pdfPath.empty()) << first.error;
  ExpectPrintOfPage(first.pdfPath, GetParam(), false);
  // The margins are the page's: the heading starts at the left one.
  for (const WordBox& box : ReadWordBoxes(first.pdfPath)) {
    if (box.word == "Heading") {
      EXPECT_NEAR(box.xMin, 36, 2);
      break;
    }
  }
  const auto second = ConvertToPdf(soffice, *OfficeTypeByExtension("html"), html, 120s, 0, &page);
  ASSERT_FALSE(second.pdfPath.empty()) << second.error;
  EXPECT_EQ(ReadPdfInfo(second.pdfPath).pages, ReadPdfInfo(first.pdfPath).pages);
}

// An OpenDocument text has a page of its own, 150 mm square here, which it keeps on any sheet.
TEST_P(DocumentPdfTest, AnOpenDocumentKeepsItsOwnPage) {
  const std::string soffice = WriterProgram();
  if (soffice.empty())
    GTEST_SKIP() << "no LibreOffice Writer installed";
  const std::string source = docs_.Write(
      "text.html",
      "<html><head><style>@page { size: 150mm 150mm; margin: 10mm }</style></head><body>"
      "<h1>Heading One</h1><p>Read <a href=\"https://example.org/target\">the target</a>.</p>"
      "<h2>Sub Heading</h2><p>More.</p></body></html>");
  const ChildResult made =
      RunChild(soffice, {"-env:UserInstallation=file://" + docs_.path() + "/profile", "--headless",
                         "--infilter=HTML (StarWriter)", "--convert-to", "odt:writer8", "--outdir",
                         docs_.path(), source});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  const PageFormat page = FormatOf(GetParam());
  const auto conversion = ConvertToPdf(soffice, *OfficeTypeByExtension("odt"),
                                       docs_.path() + "/text.odt", 120s, 0, &page);
  ASSERT_FALSE(conversion.pdfPath.empty()) << conversion.error;
  const PdfInfo info = ReadPdfInfo(conversion.pdfPath);
  EXPECT_NEAR(info.width, 150 * 72 / 25.4, 1);
  EXPECT_NEAR(info.height, 150 * 72 / 25.4, 1);
  const std::string json = QpdfJson(conversion.pdfPath);
  EXPECT_NE(json.find("https://example.org/target"), std::string::npos);
  EXPECT_NE(json.find("\"title\": \"Heading One\""), std::string::npos);
  EXPECT_NE(json.find("\"title\": \"Sub Heading\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sheets, DocumentPdfTest, ::testing::ValuesIn(kSheets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet_test
