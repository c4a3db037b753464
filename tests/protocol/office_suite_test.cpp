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

struct ContentCase {
  const char* extension;
  std::string head;
  bool fits;
};

TEST(OfficeSuiteTest, OnlyContentThatCanBeOfTheTypeFits) {
  const std::string zip("PK\x03\x04\x14\x00", 6);
  const std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00", 9);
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
  EXPECT_EQ(OfficeTypeByMimeType("Text/HTML"), OfficeTypeByExtension("html"));
  EXPECT_EQ(OfficeTypeByExtension("txt"), nullptr);
  EXPECT_EQ(OfficeTypeByExtension(""), nullptr);
  EXPECT_EQ(OfficeTypeByMimeType("application/pdf"), nullptr);
}

TEST(OfficeSuiteTest, FileUrlsEncodeEveryByteThatIsNotPlain) {
  EXPECT_EQ(FileUrl("/tmp/a-b_c.d~/x"), "file:///tmp/a-b_c.d~/x");
  EXPECT_EQ(FileUrl("/it's 100%/#?:é"), "file:///it%27s%20100%25/%23%3F%3A%C3%A9");
}

TEST(OfficeSuiteTest, TheConversionCommandNamesItsProfileFilterAndDocument) {
  const auto command = [](const char* extension, const std::string& profile) {
    return quillet_protocol::OfficeConvertCommand(
        "/usr/bin/soffice", *OfficeTypeByExtension(extension), "/w", "/d/it's.odt", profile);
  };
  EXPECT_EQ(command("odt", ""),
            (std::vector<std::string>{"/usr/bin/soffice", "-env:UserInstallation=file:///w/profile",
                                      "--headless", "--norestore", "--nolockcheck", "--convert-to",
                                      "pdf", "--outdir", "/w/pdf", "file:///d/it%27s.odt"}));
  const std::vector<std::string> html = command("html", "/kept/1");
  EXPECT_EQ(html[1], "-env:UserInstallation=file:///kept/1");
  EXPECT_EQ(html[5], "--infilter=HTML (StarWriter)");
}

}  // namespace
}  // namespace quillet_test
