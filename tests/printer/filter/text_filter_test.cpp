// The text filter as CUPS runs it: the real program with a job's arguments and the PPD, on small
// texts the tests write; what counts is what a reader of its PDF gets back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pdf_reading.h"

namespace quillet_test {
namespace {

constexpr double MM = 72.0 / 25.4;
constexpr double DEFAULT_MARGIN = 18 * MM;
// pdftotext's word boxes are the font's boxes, rounded a little.
constexpr double SLACK = 0.5;

std::string FilterPath() {
  return TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/quillet-texttopdf";
}

class TextFilterTest : public testing::Test {
 protected:
  // Runs the filter on `text` with the job's options, the PPD given to it as cupsd does; the PDF
  // it wrote is in Pdf().
  ChildResult Run(const std::string& text, const std::string& options = "", bool withPpd = true) {
    const std::string input = dir_.Write("input-" + std::to_string(++runs_) + ".txt", text);
    return RunFile(input, options, withPpd);
  }
  ChildResult RunFile(const std::string& input, const std::string& options = "",
                      bool withPpd = true) {
    std::vector<std::string> env = {
        "PPD=" + std::string(withPpd ? QUILLET_TEXT_FILTER_TEST_PPD : ""),
        "CONTENT_TYPE=text/plain"};
    ChildResult result =
        RunChild(FilterPath(), {"7", "user", "Job title", "1", options, input}, {env, "", 120});
    dir_.Write("out.pdf", result.out);
    return result;
  }
  std::string Pdf() const { return dir_.path() + "/out.pdf"; }

  TempDir dir_;
  int runs_ = 0;
};

// Every line of every script comes back through pdftotext, in order, also those after a
// character outside the Basic Multilingual Plane.
TEST_F(TextFilterTest, EveryScriptComesBackAsText) {
  const std::vector<std::string> lines = {
      "Hello from Quillet",
      "Καλημέρα κόσμε",
      "Привет, мир",
      "你好，世界",
      "日本語のテキスト",
      "שלום עולם",
      "مرحبا بالعالم",
      "Emoji \xF0\x9F\x98\x80 and more",
      "The line after the emoji",
      "Last line",
  };
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  const ChildResult run = Run(text);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(ReadPdfLines(Pdf()), lines);
  EXPECT_EQ(ReadPdfInfo(Pdf()).creator, "quillet-texttopdf");
}

// No word is closer to an edge than the margin, on any page, wrapped lines included.
TEST_F(TextFilterTest, TextKeepsTheMargins) {
  // Right-to-left lines are aligned to the right margin.
  std::string text =
      "W at the very start\n\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D\n";
  for (int i = 0; i < 80; ++i)
    text += "line " + std::to_string(i) + " " + std::string(i % 3 == 0 ? 150 : 10, 'M') + "\n";
  struct Case {
    const char* options;
    double left, right, top, bottom;
  };
  for (const Case& c :
       {Case{"", DEFAULT_MARGIN, DEFAULT_MARGIN, DEFAULT_MARGIN, DEFAULT_MARGIN},
        Case{"media=A4 landscape", DEFAULT_MARGIN, DEFAULT_MARGIN, DEFAULT_MARGIN, DEFAULT_MARGIN},
        Case{"page-left=72 page-right=36 page-top=100 page-bottom=20", 72, 36, 100, 20}}) {
    SCOPED_TRACE(c.options);
    const ChildResult run = Run(text, c.options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<WordBox> words = ReadWordBoxes(Pdf());
    ASSERT_FALSE(words.empty());
    EXPECT_GT(words.back().page, 1);
    double leftmost = 1e9;
    for (const WordBox& w : words) {
      EXPECT_GE(w.xMin, c.left - SLACK) << w.word << " on page " << w.page;
      EXPECT_GE(w.yMin, c.top - SLACK) << w.word << " on page " << w.page;
      EXPECT_LE(w.xMax, w.pageWidth - c.right + SLACK) << w.word << " on page " << w.page;
      EXPECT_LE(w.yMax, w.pageHeight - c.bottom + SLACK) << w.word << " on page " << w.page;
      leftmost = std::min(leftmost, w.xMin);
    }
    // The text starts at the margin, not further in.
    EXPECT_NEAR(leftmost, c.left, 1.0);
  }
}

TEST_F(TextFilterTest, TheSheetIsTheJobsPageSize) {
  struct Case {
    const char* options;
    bool withPpd;
    double width, height;
  };
  for (const Case& c :
       {Case{"", true, 612, 792}, Case{"media=A4", true, 595, 842},
        Case{"PageSize=A4", true, 595, 842}, Case{"media=iso_a5_148x210mm", true, 419.53, 595.28},
        Case{"media=Custom.300x400", true, 300, 400},
        Case{"PageSize=Custom.8.5x5in", true, 612, 360},
        Case{"media=A4 orientation-requested=4", true, 842, 595},
        Case{"media=Letter landscape", true, 792, 612}, Case{"media=A4", false, 595.28, 841.89},
        Case{"", false, 612, 792}}) {
    SCOPED_TRACE(std::string(c.options) + (c.withPpd ? "" : " without a PPD"));
    const ChildResult run = Run("A page\n", c.options, c.withPpd);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const PdfInfo info = ReadPdfInfo(Pdf());
    EXPECT_EQ(info.pages, 1);
    EXPECT_NEAR(info.width, c.width, 0.5);
    EXPECT_NEAR(info.height, c.height, 0.5);
    EXPECT_EQ(ReadPdfLines(Pdf()), std::vector<std::string>{"A page"});
  }
}

TEST_F(TextFilterTest, FormFeedsBreakPages) {
  struct Case {
    const char* what;
    std::string text;
    int pages;
    std::vector<std::string> lines;
  };
  for (const Case& c :
       {Case{"between lines", "one\n\ftwo\n\fthree\n", 3, {"one", "two", "three"}},
        Case{"inside a line", "one\ftwo\n", 2, {"one", "two"}},
        Case{"at a line's end, last", "one\f\n", 1, {"one"}},
        Case{"two in a row", "one\n\f\ftwo\n", 3, {"one", "two"}}, Case{"alone", "\f", 1, {}}}) {
    SCOPED_TRACE(c.what);
    const ChildResult run = Run(c.text);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(ReadPdfInfo(Pdf()).pages, c.pages);
    EXPECT_EQ(ReadPdfLines(Pdf()), c.lines);
  }
}

// A long document fills page after page; every line is there once, in order, and each page's
// lines stay inside it.
TEST_F(TextFilterTest, LongTextsBreakIntoPagesWithoutLosingLines) {
  std::string text;
  std::vector<std::string> lines;
  for (int i = 1; i <= 300; ++i) {
    lines.push_back("Line number " + std::to_string(i));
    text += lines.back() + "\n";
  }
  const ChildResult run = Run(text);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(ReadPdfLines(Pdf()), lines);
  const int pages = ReadPdfInfo(Pdf()).pages;
  EXPECT_GE(pages, 5);
  EXPECT_LE(pages, 7);
}

// A line wider than the text wraps onto more lines, whole words where it can; nothing is lost,
// not even from a line too long to be held at once.
TEST_F(TextFilterTest, LongLinesWrap) {
  for (const int words : {60, 20000}) {
    SCOPED_TRACE(words);
    std::string line;
    for (int i = 0; i < words; ++i)
      line += "w" + std::to_string(i) + " ";
    const ChildResult run = Run(line + "\nafter\n");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<std::string> back = ReadPdfLines(Pdf());
    ASSERT_GT(back.size(), 2u);
    EXPECT_EQ(back.back(), "after");
    std::string joined;
    for (std::size_t i = 0; i + 1 < back.size(); ++i)
      joined += back[i] + " ";
    EXPECT_TRUE(joined == line) << "the words do not come back as they went in";
  }
}

// Tabs stop every 8 columns; a control character shows as U+FFFD.
TEST_F(TextFilterTest, TabsAndControlCharacters) {
  const ChildResult run = Run(std::string("a\tb\n12345678\tc\nnul\0here\n", 24));
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  std::map<std::string, WordBox> boxes;
  for (const WordBox& w : ReadWordBoxes(Pdf()))
    boxes[w.word] = w;
  ASSERT_EQ(boxes.size(), 5u);
  const double column = (boxes["12345678"].xMax - boxes["12345678"].xMin) / 8;
  EXPECT_NEAR(boxes["b"].xMin - boxes["a"].xMin, 8 * column, 0.1);
  EXPECT_NEAR(boxes["c"].xMin - boxes["12345678"].xMin, 16 * column, 0.1);
  EXPECT_EQ(boxes.count("nul\xEF\xBF\xBDhere"), 1u);
}

TEST_F(TextFilterTest, EncodingsAreRecognised) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string utf16le(
      "\xFF\xFE"
      "c\0a\0f\0\xE9\0\n\0=\xD8\x00\xDE\n\0",
      18);
  const std::string utf16be(
      "\xFE\xFF"
      "\0c\0a\0f\0\xE9\0\n\xD8=\xDE\x00\0\n",
      18);
  for (const Case& c :
       {Case{"UTF-8", "caf\xC3\xA9\n", {"caf\xC3\xA9"}},
        Case{"UTF-8 with a byte order mark",
             "\xEF\xBB\xBF"
             "caf\xC3\xA9\n",
             {"caf\xC3\xA9"}},
        Case{"UTF-16 LE", utf16le, {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
        Case{"UTF-16 BE", utf16be, {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
        Case{"Latin-1", "caf\xE9 cr\xE8me\r\n", {"caf\xC3\xA9 cr\xC3\xA8me"}},
        Case{
            "UTF-8, then Latin-1", "na\xC3\xAFve\nna\xEFve\n", {"na\xC3\xAFve", "na\xC3\xAFve"}}}) {
    SCOPED_TRACE(c.what);
    const ChildResult run = Run(c.bytes);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(ReadPdfLines(Pdf()), c.lines);
  }
}

// An empty job is one blank page, from a file or from standard input.
TEST_F(TextFilterTest, AnEmptyTextIsOneBlankPage) {
  const ChildResult run = Run("");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(ReadPdfInfo(Pdf()).pages, 1);
  EXPECT_TRUE(ReadPdfLines(Pdf()).empty());

  const std::string input = dir_.Write("stdin.txt", "from standard input\n");
  const ChildResult piped =
      RunChild("/bin/sh", {"-c", "exec \"$0\" 7 user title 1 '' < \"$1\"", FilterPath(), input});
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  dir_.Write("out.pdf", piped.out);
  EXPECT_EQ(ReadPdfLines(Pdf()), std::vector<std::string>{"from standard input"});
}

// Every failure ends with an ERROR line for CUPS and a non-zero status, never a PDF that
// pretends to be the job.
TEST_F(TextFilterTest, FailuresAreReported) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* said;
  };
  const std::string text = dir_.Write("some.txt", "text\n");
  for (const Case& c :
       {Case{"a missing file",
             {"7", "u", "t", "1", "", dir_.path() + "/missing.txt"},
             "cannot open"},
        Case{"a folder", {"7", "u", "t", "1", "", dir_.path()}, "cannot read"},
        Case{"too few arguments", {"7", "u", "t", "1"}, "usage"},
        Case{"an unknown sheet", {"7", "u", "t", "1", "media=NoSuchPaper", text}, "sheet"},
        Case{"a wrong margin", {"7", "u", "t", "1", "page-left=-3", text}, "page-left"}}) {
    SCOPED_TRACE(c.what);
    const ChildResult run = RunChild(FilterPath(), c.arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("ERROR: quillet-texttopdf: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  // A machine without fonts: fontconfig's configuration names no font folder.
  const std::string noFonts =
      dir_.Write("no-fonts.conf",
                 "<?xml version=\"1.0\"?>\n"
                 "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                 "<fontconfig></fontconfig>\n");
  const ChildResult fontless = RunChild(FilterPath(), {"7", "u", "t", "1", "", text},
                                        WithEnvironment({"FONTCONFIG_FILE=" + noFonts}));
  EXPECT_EQ(fontless.exitStatus, 1);
  EXPECT_TRUE(fontless.out.empty());
  EXPECT_NE(fontless.err.find("ERROR: quillet-texttopdf: no font"), std::string::npos)
      << fontless.err;
  const ChildResult full = RunChild(
      "/bin/sh", {"-c", "exec \"$0\" 7 user title 1 '' \"$1\" > /dev/full", FilterPath(), text});
  EXPECT_EQ(full.exitStatus, 1);
  EXPECT_NE(full.err.find("cannot write the PDF"), std::string::npos) << full.err;
}

}  // namespace
}  // namespace quillet_test
