// Whole conversions through the real module: a private print server, the PDF printer installed
// by the real installer, the driver plugin, the backend, and an SDK stand-in that reads the
// shared record back when the module has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/sample_pdf.h"

namespace quillet_test {
namespace {

constexpr const char* kQueue = PDF_PRINTER_QUEUE;

// Sizes are in points, 72 to the inch: Letter is 8.5 by 11 inches, so 612 by 792.
struct PdfFacts {
  int pages = 0;
  double width = 0, height = 0;
};

// What pdfinfo reads from a PDF file; pages stays 0 when it is not a valid PDF.
PdfFacts ReadPdf(const std::string& path) {
  PdfFacts facts;
  const ChildResult info = RunChild("/usr/bin/pdfinfo", {path});
  if (info.exitStatus != 0)
    return facts;
  std::smatch m;
  if (std::regex_search(info.out, m, std::regex("Pages:\\s+(\\d+)")))
    facts.pages = std::stoi(m[1]);
  // Without a page range pdfinfo reports the size of the first page, so the later pages' sizes are
  // not checked by this.
  if (std::regex_search(info.out, m, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))) {
    facts.width = std::stod(m[1]);
    facts.height = std::stod(m[2]);
  }
  return facts;
}

// The installed printer, and module runs through the SDK stand-in.
class PrinterFixture {
 public:
  // True once the printer is installed and usable for a test; when it is false, why() gives the
  // text for the failure message.
  bool ready() const { return printer_.ready(); }
  std::string why() const { return printer_.why(); }
  const PrivateCupsd& cupsd() const { return printer_.cupsd(); }

  // Runs the module through the SDK stand-in with the JSON settings; the stand-in's output
  // (the module's lines, then the record it read back) and the exit status.
  ChildResult Convert(const std::string& json, int timeoutSeconds = 60) const {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    // Each run gets a settings file of its own, config-1.json, then config-2.json, so a second run
    // in one test does not overwrite the first one's. The counter is mutable because Convert is
    // const.
    const std::string config = Write("config-" + std::to_string(++runs_) + ".json", json);
    return RunChild(bin + "/sdk_standin",
                    {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                    WithEnvironment(printer_.environment(), timeoutSeconds));
  }

  // Only puts the name together; the file exists once Write or a program has created it.
  std::string Path(const std::string& name) const { return printer_.files().path() + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    return printer_.files().Write(name, content);
  }

 private:
  InstalledPrinter printer_;
  mutable int runs_ = 0;
};

// Builds the JSON by joining strings without escaping, so the paths must hold no quotes or
// backslashes. `extra` is a list of members without braces: "\"scale-option\": 1" is added after
// the printing method with a comma in front, and an empty one adds nothing.
std::string Settings(const std::string& input, const std::string& output, int method,
                     const std::string& extra = "") {
  return "{\"input-file\": \"" + input + "\", \"output-file\": \"" + output +
         "\", \"printing-method\": " + std::to_string(method) + (extra.empty() ? "" : ", ") +
         extra + "}";
}

// One row of the table below: what to print, with which extra settings, and the page count and
// page size in points that the PDF must have.
struct ConversionCase {
  const char* what;
  const char* input;  // "pdf3", "text2" or "png"
  const char* extra;  // more JSON settings
  int pages;
  double width, height;
  // googletest finds this by argument lookup and shows the case's label in failures instead of its
  // raw bytes.
  friend void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.what; }
};

// The instantiated suite is registered as Cases/ConversionTest, so the plain TESTs further down
// that use the same name form a separate suite and need no parameter.
class ConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, BatchConvertMakesThePdfTheSettingsAskFor) {
  const ConversionCase& c = GetParam();
  PrinterFixture printer;
  // Checked before ready(), so a machine without cupsd skips the test instead of failing it.
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();

  std::string input;
  if (std::string(c.input) == "pdf3") {
    input = printer.Write("three.pdf", MakePdf(3));
  } else if (std::string(c.input) == "text2") {
    std::string text;
    // Ninety short lines are more than one Letter sheet takes and fit on two, the page count the
    // case expects.
    for (int line = 1; line <= 90; ++line)
      text += "Line " + std::to_string(line) + "\n";
    input = printer.Write("two-pages.txt", text);
  } else {
    // The picture is made from a one-page PDF, so no image file has to be kept with the tests.
    // With -singlefile, pdftoppm adds no page number to the name, and the result is exactly
    // picture.png.
    const std::string pdf = printer.Write("picture.pdf", MakePdf(1, 200, 100));
    ASSERT_EQ(RunChild("/usr/bin/pdftoppm",
                       {"-png", "-r", "30", "-singlefile", pdf, printer.Path("picture")})
                  .exitStatus,
              0);
    input = printer.Path("picture.png");
  }
  const std::string output = printer.Path("out.pdf");
  // Method 1 is the one that the module reports as BatchConvert in the line checked below.
  const ChildResult run = printer.Convert(Settings(input, output, 1, c.extra));

  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << printer.cupsd().ErrorLog();
  // The line feed in front requires the status to start a line of its own, not to be the tail of
  // another message.
  EXPECT_NE(run.out.find("\nQuillet Status: ReadyToPrint\n"), std::string::npos) << run.out;
  EXPECT_NE(
      run.out.find("Quillet Info: Printing to PDF Printer using BatchConvert('" + input + "')\n"),
      std::string::npos)
      << run.out;
  const std::regex done("Quillet Status: Done, JobID: ([0-9]+), Pages printed: ([0-9]+)\n");
  std::smatch m;
  // Fatal on failure because the groups are used next: the first is the job ID, the second the
  // page count. They point into run.out, which therefore has to outlive them.
  ASSERT_TRUE(std::regex_search(run.out, m, done)) << run.out;
  EXPECT_EQ(std::stoi(m[2]), c.pages);
  // The job ID is taken from the module's Done line and looked for in the record, so the two must
  // agree on the same job and not merely both be filled in.
  EXPECT_NE(run.out.find("sdk: record magic=CORV status=3 job-id=" + std::string(m[1]) +
                         " pages-printed=" + std::to_string(c.pages)),
            std::string::npos)
      << run.out;

  const PdfFacts pdf = ReadPdf(output);
  EXPECT_EQ(pdf.pages, c.pages);
  // Half a point, about 0.18 mm, allows for rounding between millimetres and points, yet still
  // tells the paper sizes in the table apart.
  EXPECT_NEAR(pdf.width, c.width, 0.5);
  EXPECT_NEAR(pdf.height, c.height, 0.5);
}

// Sizes follow from mm / 25.4 * 72: 210 mm gives 595.28, and 1000 tenths of a millimetre are 100
// mm, so 283.46. Landscape swaps Letter's sides. Margins and scaling leave the sheet as it is, so
// those cases still expect 612 by 792. Two rows of three columns hold six pages, so the three
// input pages share one sheet. The last argument names each test after its label, which must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    testing::Values(ConversionCase{"pdf_letter_by_default", "pdf3", "", 3, 612, 792},
                    ConversionCase{"text_letter", "text2", "", 2, 612, 792},
                    ConversionCase{"png_letter", "png", "", 1, 612, 792},
                    ConversionCase{"pdf_a4", "pdf3", "\"page-width\": 210, \"page-height\": 297", 3,
                                   595.28, 841.89},
                    ConversionCase{"pdf_custom_size", "pdf3",
                                   "\"page-width-mmby10\": 1000, \"page-height-mmby10\": 1500", 3,
                                   283.46, 425.2},
                    ConversionCase{"pdf_landscape", "pdf3", "\"page-orientation\": 2", 3, 792, 612},
                    ConversionCase{"pdf_margins", "pdf3",
                                   "\"page-margin-horizontal\": 20, \"page-margin-vertical\": 30",
                                   3, 612, 792},
                    ConversionCase{"pdf_fit", "pdf3", "\"scale-option\": 1", 3, 612, 792},
                    ConversionCase{"pdf_half_size", "pdf3",
                                   "\"scale-option\": 2, \"scale-percentage\": 50", 3, 612, 792},
                    ConversionCase{"pdf_two_by_three", "pdf3",
                                   "\"scale-option\": 3, \"scale-rows\": 2, \"scale-columns\": 3",
                                   1, 612, 792}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ConversionTest, LaunchProcessToPrintPrintsATextFileThroughThePrinter) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string input = printer.Write("note.txt", "A short note.\n");
  const std::string output = printer.Path("note.pdf");
  // Method 2 takes the other route, a print command started as a process, and must reach the same
  // printer and output file.
  const ChildResult run = printer.Convert(Settings(input, output, 2));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(", Pages printed: 1\n"), std::string::npos) << run.out;
  EXPECT_EQ(ReadPdf(output).pages, 1);
}

// lp refuses an empty file and says so at once: the run ends then, with lp's own words, instead
// of waiting out the inactivity limit for a job that never comes.
TEST(ConversionTest, APrintCommandThatFailsEndsTheRunAtOnceWithItsMessage) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string input = printer.Write("empty.txt", "");
  // A steady clock is not moved by changes to the system time, so the measured span is reliable.
  const auto start = std::chrono::steady_clock::now();
  const ChildResult run = printer.Convert(Settings(input, printer.Path("empty.pdf"), 2), 60);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exitStatus, 255) << run.out << run.err;
  // The text after "failed: " comes from lp itself, so this also shows that the command's error
  // output is collected and passed on.
  EXPECT_NE(run.out.find("Quillet Error: The print command for '" + input +
                         "' failed: lp: No file in print request.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Quillet Error: Failed to print '" + input + "'\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("InactivityTimeout"), std::string::npos) << run.out;
  // Far below the 60 seconds the run is allowed, so a run that ended by waiting for a limit of
  // that order would not pass.
  EXPECT_LT(took, std::chrono::seconds(10)) << run.out;
}

// Text is typeset for the sheet's printable area, so with no scaling nothing of it is cut off,
// whatever the paper, orientation and margins.
TEST(ConversionTest, TextIsTypesetForThePrintableAreaAndLosesNothing) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  // One first line, 28 numbered lines from 2 to 29 and one last line make the 30 counted at the
  // end.
  std::string text = "Wfirst line at the left edge\n";
  for (int line = 2; line < 30; ++line)
    text += "line " + std::to_string(line) + "\n";
  text += "Wlast line\n";
  const std::string input = printer.Write("edges.txt", text);
  const std::string output = printer.Path("edges.pdf");
  // Unlike the default, this asks for A4 in landscape with margins, so text laid out for any fixed
  // sheet would not fit the area.
  const ChildResult run = printer.Convert(
      Settings(input, output, 1,
               "\"page-width\": 210, \"page-height\": 297, \"page-orientation\": 2, "
               "\"page-margin-horizontal\": 25, \"page-margin-vertical\": 15"));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  // The text filter's fonts carry no Unicode map, so the extracted letters are its own codes;
  // what counts is that every line is there (text typeset for Letter portrait and placed at
  // 100 % on this landscape area would lose its top and bottom lines).
  const ChildResult words = RunChild("/usr/bin/pdftotext", {output, "-"});
  std::vector<std::string> lines;
  std::istringstream in(words.out);
  for (std::string line; std::getline(in, line);) {
    // pdftotext ends each page with a form feed, so that is trimmed along with blanks; otherwise a
    // lone form feed would count as a line of text.
    const auto first = line.find_first_not_of(" \f\t\r");
    if (first == std::string::npos)
      continue;
    // From the first kept character to the last, both included: in "  ab " they are at 2 and 3, so
    // the length is 3 - 2 + 1 = 2.
    lines.push_back(line.substr(first, line.find_last_not_of(" \f\t\r") - first + 1));
  }
  // Counts lines rather than comparing them, so a line cut off at the top or bottom shows up as a
  // smaller number.
  EXPECT_EQ(lines.size(), 30u) << words.out;
}

TEST(ConversionTest, InMemoryOutputEndsWithoutAFile) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string input = printer.Write("three.pdf", MakePdf(3));
  // The settings still name an output file; the test passes only if nothing is created there.
  const std::string output = printer.Path("never.pdf");
  const ChildResult run =
      printer.Convert(Settings(input, output, 1, "\"get-output-pdf-inmemory\": true"));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  // In this mode the run succeeds without a Done line, so a caller has to go by the exit status
  // and the record, which still carries the page count.
  EXPECT_EQ(run.out.find("Quillet Status: Done"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("status=1"), std::string::npos) << run.out;  // the last page's Info
  EXPECT_NE(run.out.find("pages-printed=3"), std::string::npos) << run.out;
  EXPECT_FALSE(std::ifstream(output).good());
}

TEST(ConversionTest, AFileTheServerCannotConvertEndsWithAnErrorNotAHang) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  std::string junk(4096, '\0');
  // A fixed pattern, the same on each run: 7919 leaves 239 modulo 256, so the bytes go 0, 239, 222
  // and on. As 239 is odd, all 256 values occur before the pattern repeats, and the content does
  // not match the .docx name.
  for (std::size_t i = 0; i < junk.size(); ++i)
    junk[i] = static_cast<char>((i * 7919) & 0xFF);
  const std::string input = printer.Write("report.docx", junk);
  // Allows 90 seconds instead of the default 60, so a slow failure on the server's side can still
  // be reported by the module itself.
  const ChildResult run = printer.Convert(Settings(input, printer.Path("x.pdf"), 1), 90);
  EXPECT_EQ(run.exitStatus, 255) << run.out << run.err;
  // The error number is left out of the comparison; what counts is that the message names the
  // input and the step that failed.
  EXPECT_NE(run.out.find("Quillet Error: BatchConvert('" + input + "') failed with error "),
            std::string::npos)
      << run.out;
}

TEST(ConversionTest, AMissingPrinterIsInstalledDuringTheRun) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  // The fixture has already installed the printer, so its queue is deleted first. This must
  // succeed, or the module would find the printer and never try to install it.
  ASSERT_EQ(printer.cupsd().RunClient("/usr/sbin/lpadmin", {"-x", kQueue}).exitStatus, 0);
  const std::string input = printer.Write("one.pdf", MakePdf(1));
  const ChildResult run = printer.Convert(Settings(input, printer.Path("one-out.pdf"), 1));
  // Success here means the same run went on to print after installing; the caller does not have to
  // start it again.
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\nQuillet Info: Printer 'Corvane PDF Printer' not found, trying to "
                         "install it...\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Quillet Info: Printer 'Corvane PDF Printer' successfully installed\n"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace quillet_test
