// The office suite as both its users run it: which contents fit a type, the types, file URLs
// and the conversion's command.
#include "protocol/office_suite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet_test {
namespace {

using quillet_protocol::FileUrl;
using quillet_protocol::OfficeComponent;
using quillet_protocol::OfficeContentFits;
using quillet_protocol::OfficeTypeByExtension;
using quillet_protocol::OfficeTypeByMimeType;

// The first bytes of a file and whether they can belong to the type that its extension names.
struct ContentCase {
  const char* extension;
  std::string head;
  bool fits;
};

TEST(OfficeSuiteTest, OnlyContentThatCanBeOfTheTypeFits) {
  // The length is given because the bytes end in a zero, at which a plain literal would be cut;
  // the same holds for the other strings here with zeros in them.
  const std::string zip("PK\x03\x04\x14\x00", 6);
  const std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00", 9);
  // The office types accept the zip or the compound signature, whichever of the two the extension
  // suggests, and "doc" also takes RTF. Plain text and empty content are refused for them. HTML is
  // judged as text: a zero byte rules it out, unless a UTF-16 mark at the front explains it.
  const ContentCase cases[] = {
      {"docx", zip, true},
      {"odt", zip, true},
      {"doc", compound, true},
      {"docx", compound, true},  // a renamed old document: the suite reads it by its content
      {"doc", "{\\rtf1\\ansi hello}", true},
      {"xlsx", "Region,Sales\n", false},
      {"docx", std::string(64, '\x07') + std::string(1, '\0'), false},
      {"odt", "", false},
      {"html", "<!DOCTYPE html><p>x</p>", true},
      {"html", std::string("\xFF\xFE<\0h\0", 6), true},  // UTF-16 with its mark
      {"html", std::string("<p>\0</p>", 8), false},
      {"rtf", "{\\rtf1 x}", true},
  };
  for (const ContentCase& c : cases) {
    const auto* type = OfficeTypeByExtension(c.extension);
    ASSERT_NE(type, nullptr) << c.extension;
    EXPECT_EQ(OfficeContentFits(*type, c.head), c.fits) << c.extension << " " << c.head;
  }
}

TEST(OfficeSuiteTest, TypesAreKnownByExtensionAndMimeTypeInAnyCase) {
  ASSERT_NE(OfficeTypeByExtension("DOCX"), nullptr);
  EXPECT_EQ(OfficeTypeByExtension("DOCX")->component, OfficeComponent::Writer);
  EXPECT_EQ(OfficeTypeByExtension("xls")->component, OfficeComponent::Calc);
  EXPECT_EQ(OfficeTypeByExtension("pptx")->component, OfficeComponent::Impress);
  // Both lookups must return the same entry, so the pointers themselves are compared.
  EXPECT_EQ(OfficeTypeByMimeType("Text/HTML"), OfficeTypeByExtension("html"));
  EXPECT_EQ(OfficeTypeByExtension("txt"), nullptr);
  EXPECT_EQ(OfficeTypeByExtension(""), nullptr);
  EXPECT_EQ(OfficeTypeByMimeType("application/pdf"), nullptr);
}

// One document and where the two insertions must land in it.
struct PageRuleCase {
  const char* what;
  std::string html;
  std::string expected;  // with B for the base and R for the rule; "" for no copy
};

// The base comes before anything with an address, the page rule after the document's own styles
// (which it overrides), whatever parts of the document are left out.
TEST(OfficeSuiteTest, ThePageRuleGoesAfterTheDocumentsStylesAndTheBaseBeforeThem) {
  // Without a head both insertions go directly after the html tag, or to the very front of a
  // fragment. In the header row the base goes first and the rule just before the body, since
  // "<header>" must not be mistaken for "<head>". The byte-order mark's literal is split because
  // the B after it would otherwise be read as one more hex digit.
  const std::vector<PageRuleCase> cases = {
      {"a whole document", "<html><HEAD><style>p{}</style></head><body>x</body></html>",
       "<html><HEAD>B<style>p{}</style>R</head><body>x</body></html>"},
      {"no head", "<html><body>x</body></html>", "<html>BR<body>x</body></html>"},
      {"a header element is no head", "<header>h</header><body>x", "B<header>h</header>R<body>x"},
      {"a fragment", "<p>x</p>", "BR<p>x</p>"},
      {"a byte-order mark stays first", "\xEF\xBB\xBF<p>x</p>",
       "\xEF\xBB\xBF"
       "BR<p>x</p>"},
      {"UTF-16 is not copied", "\xFF\xFE<p>", ""},
  };
  // Read against the rule below, the four margins stand in the order left, right, top, bottom,
  // while CSS lists top, right, bottom, left: 10, 20, 30, 40 becomes 30, 20, 40, 10.
  const quillet_common::PageFormat page{420, 595, 10, 20, 30, 40};
  const std::string base = "<base href=\"file:///docs/\">";
  const std::string rule =
      "<style>@page { size: 420.000pt 595.000pt; margin: 30.000pt 20.000pt 40.000pt 10.000pt "
      "}</style>";
  for (const PageRuleCase& c : cases) {
    std::string expected;
    // Each capital B or R is replaced wherever it stands, so the documents in the table must not
    // contain these two letters themselves.
    for (const char ch : c.expected)
      expected += ch == 'B' ? base : ch == 'R' ? rule : std::string(1, ch);
    EXPECT_EQ(quillet_protocol::HtmlWithPageRule(c.html, page, "file:///docs/"), expected)
        << c.what;
  }
}

TEST(OfficeSuiteTest, FileUrlsEncodeEveryByteThatIsNotPlain) {
  EXPECT_EQ(FileUrl("/tmp/a-b_c.d~/x"), "file:///tmp/a-b_c.d~/x");
  // The slash stays as the separator, and the é is encoded byte by byte from its UTF-8 form, C3
  // A9.
  EXPECT_EQ(FileUrl("/it's 100%/#?:é"), "file:///it%27s%20100%25/%23%3F%3A%C3%A9");
}

TEST(OfficeSuiteTest, TheConversionCommandNamesItsProfileFilterAndDocument) {
  // An empty profile argument means a profile folder inside the work folder /w; a given one is
  // used as it stands.
  const auto command = [](const char* extension, const std::string& profile) {
    return quillet_protocol::OfficeConvertCommand(
        "/usr/bin/soffice", *OfficeTypeByExtension(extension), "/w", "/d/it's.odt", profile);
  };
  EXPECT_EQ(
      command("odt", ""),
      (std::vector<std::string>{"/usr/bin/soffice", "-env:UserInstallation=file:///w/profile",
                                "--headless", "--norestore", "--nolockcheck", "--convert-to",
                                quillet_protocol::OfficePdfExportFilter(OfficeComponent::Writer),
                                "--outdir", "/w/pdf", "file:///d/it%27s.odt"}));
  const std::vector<std::string> html = command("html", "/kept/1");
  EXPECT_EQ(html[1], "-env:UserInstallation=file:///kept/1");
  // HTML needs its import filter named, and this option takes the place where the odt command has
  // --convert-to, so the arguments behind it move up by one.
  EXPECT_EQ(html[5], "--infilter=HTML (StarWriter)");
}

}  // namespace
}  // namespace quillet_test
