// The typesetter draws lines of printable ASCII without laying them out; the same lines laid out
// by Pango must give a PDF that no reader can tell apart: the same words, in the same boxes, on
// the same pages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "filter/pdf_typesetter.h"
#include "support/child_process.h"
#include "support/pdf_reading.h"
#include "support/scoped_env.h"

namespace quillet_test {
namespace {

using quillet_printer::PageGeometry;
using quillet_printer::PdfTypesetter;

// pdftotext writes boxes to a hundredth of a point or finer.
constexpr double BOX_SLACK = 0.05;
// A line of its own that stands for a page break.
const std::string PAGE_BREAK = "\f";

struct Typeset {
  std::string pdf;  // the file's path
  int pages = 0;
  int asciiLines = 0;
};

Typeset TypesetLines(const TempDir& dir, const std::string& name, const PageGeometry& geometry,
                     const std::vector<std::string>& lines, PdfTypesetter::Lines drawn) {
  std::string pdf, error;
  auto typesetter = PdfTypesetter::Create(
      geometry, "ASCII lines",
      [&pdf](const unsigned char* data, std::size_t size) {
        pdf.append(reinterpret_cast<const char*>(data), size);
        return true;
      },
      error, drawn);
  EXPECT_NE(typesetter, nullptr) << error;
  if (typesetter == nullptr)
    return {};
  for (const std::string& line : lines) {
    if (line == PAGE_BREAK)
      typesetter->BreakPage();
    else
      typesetter->AddLine(line);
  }
  EXPECT_TRUE(typesetter->Finish(error)) << error;
  return Typeset{dir.Write(name, pdf), typesetter->pages(), typesetter->asciiLines()};
}

// Several pages of what plain texts are made of: every printable ASCII character, empty lines,
// lines of spaces alone, lines without letters, lines on either side of the text's width, and
// lines that Pango must lay out (other scripts, a replacement character) between them.
std::vector<std::string> Document() {
  std::string printable;
  for (char c = ' '; c <= '~'; ++c)
    printable += c;
  std::vector<std::string> lines;
  for (int i = 0; i < 190; ++i) {
    switch (i % 19) {
      case 0:
        lines.push_back("");
        break;
      case 1:
        lines.push_back("        ");
        break;
      case 2:
        lines.push_back("12345 67890 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
        break;
      case 3:
        lines.push_back(
            "caf\xC3\xA9 cr\xC3\xA8me, \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
        break;
      case 4:
        lines.push_back("nul\xEF\xBF\xBDhere");
        break;
      case 5:
        lines.push_back(PAGE_BREAK);
        break;
      case 6:
      case 7:
      case 8: {
        // Words of growing length around the width of a Letter page's text (84 columns).
        std::string words;
        for (int w = 0; words.size() < 78u + static_cast<std::size_t>(i % 11); ++w)
          words += "word" + std::to_string(w) + " ";
        lines.push_back(words + std::string(static_cast<std::size_t>(i % 7), 'x'));
        break;
      }
      default: {
        const std::size_t from = static_cast<std::size_t>(i * 7) % printable.size();
        std::string line =
            (printable + printable).substr(from, 40 + static_cast<std::size_t>(i % 41));
        lines.push_back("    " + line);
        break;
      }
    }
  }
  return lines;
}

TEST(AsciiLinesTest, DrawnWithoutLayoutTheyReadBackAsLaidOut) {
  constexpr double MARGIN = 18.0 * 72.0 / 25.4;
  struct Case {
    const char* what;
    PageGeometry geometry;
    int asciiLinesAtLeast;  // of the 190 lines: those that fit the width
  };
  for (const Case& c : {Case{"Letter", PageGeometry{612, 792, MARGIN, MARGIN, MARGIN, MARGIN}, 100},
                        Case{"a narrow sheet, margins of their own",
                             PageGeometry{300, 400, 30.5, 20.25, 40, 10}, 15}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::vector<std::string> lines = Document();
    const Typeset fast = TypesetLines(dir, "fast.pdf", c.geometry, lines,
                                      PdfTypesetter::Lines::ASCII_WITHOUT_LAYOUT);
    const Typeset laidOut =
        TypesetLines(dir, "laid-out.pdf", c.geometry, lines, PdfTypesetter::Lines::LAID_OUT_ONLY);
    EXPECT_GE(fast.asciiLines, c.asciiLinesAtLeast);
    EXPECT_EQ(laidOut.asciiLines, 0);
    EXPECT_GE(laidOut.pages, 4);
    EXPECT_EQ(fast.pages, laidOut.pages);
    EXPECT_EQ(ReadPdfInfo(fast.pdf).pages, laidOut.pages);
    EXPECT_EQ(ReadPdfLines(fast.pdf), ReadPdfLines(laidOut.pdf));

    const std::vector<WordBox> got = ReadWordBoxes(fast.pdf);
    const std::vector<WordBox> want = ReadWordBoxes(laidOut.pdf);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const WordBox& g = got[i];
      const WordBox& w = want[i];
      SCOPED_TRACE("'" + w.word + "' on page " + std::to_string(w.page));
      EXPECT_EQ(g.word, w.word);
      EXPECT_EQ(g.page, w.page);
      EXPECT_NEAR(g.xMin, w.xMin, BOX_SLACK);
      EXPECT_NEAR(g.yMin, w.yMin, BOX_SLACK);
      EXPECT_NEAR(g.xMax, w.xMax, BOX_SLACK);
      EXPECT_NEAR(g.yMax, w.yMax, BOX_SLACK);
    }
  }
}

// Only a font that sets ASCII as its own glyphs side by side has its lines drawn without a
// layout: not one whose substitutions join letters (ligatures), nor a proportional one.
TEST(AsciiLinesTest, OtherFontsLeaveEveryLineToPango) {
  constexpr double MARGIN = 18.0 * 72.0 / 25.4;
  const PageGeometry letter{612, 792, MARGIN, MARGIN, MARGIN, MARGIN};
  struct Case {
    const char* family;  // what the system's "Monospace" becomes
    bool withoutLayout;
  };
  for (const Case& c : {Case{"DejaVu Sans Mono", true}, Case{"Nimbus Mono PS", false},
                        Case{"DejaVu Sans", false}}) {
    SCOPED_TRACE(c.family);
    TempDir dir;
    const std::string config = dir.Write(
        "fonts.conf",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        "<fontconfig><include>/etc/fonts/fonts.conf</include>"
        "<match target=\"pattern\"><test name=\"family\"><string>Monospace</string></test>"
        "<edit name=\"family\" mode=\"prepend\" binding=\"strong\"><string>" +
            std::string(c.family) + "</string></edit></match></fontconfig>\n");
    const ScopedEnv useIt("FONTCONFIG_FILE", config);
    // The font comes with the project's dependencies (Nimbus Mono PS with ghostscript's).
    ASSERT_EQ(RunChild("/usr/bin/fc-match", {"-f", "%{family[0]}", "Monospace"}).out, c.family);
    const Typeset fast = TypesetLines(dir, "fast.pdf", letter, {"office fluff waffle", "plain"},
                                      PdfTypesetter::Lines::ASCII_WITHOUT_LAYOUT);
    EXPECT_EQ(fast.asciiLines > 0, c.withoutLayout);
    EXPECT_EQ(ReadPdfLines(fast.pdf), (std::vector<std::string>{"office fluff waffle", "plain"}));
  }
}

}  // namespace
}  // namespace quillet_test
