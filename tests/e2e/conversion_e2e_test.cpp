// Whole conversions through the real module: a private print server, the PDF printer installed
// by the real installer, the driver plugin, the backend, and an SDK stand-in that reads the
// shared record back when the module has ended.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/background_process.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/installed_printer.h"
#include "support/named_case.h"
#include "support/sample_pdf.h"

namespace quillet_test {
namespace {

constexpr const char* kQueue = PDF_PRINTER_QUEUE;

// Width and height are in points. They stay 0 when no size line is found, so a size check then
// fails instead of reading an unset value.
struct PdfFacts {
  int pages = 0;
  double width = 0, height = 0;
};

// What pdfinfo reads from a PDF file; pages stays 0 when it is not a valid PDF.
PdfFacts ReadPdf(const std::string& path) {
  PdfFacts facts;
  // A missing or broken output gives a non-zero exit here and so zero pages, which the callers'
  // page checks report as an ordinary failure.
  const ChildResult info = RunChild("/usr/bin/pdfinfo", {path});
  if (info.exitStatus != 0)
    return facts;
  std::smatch m;
  if (std::regex_search(info.out, m, std::regex("Pages:\\s+(\\d+)")))
    facts.pages = std::stoi(m[1]);
  // A line such as "Page size: 612 x 792 pts (letter)" gives 612 and 792; whatever follows "pts"
  // is ignored.
  if (std::regex_search(info.out, m, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))) {
    facts.width = std::stod(m[1]);
    facts.height = std::stod(m[2]);
  }
  return facts;
}

// The installed printer, and module runs through the SDK stand-in.
class PrinterFixture {
 public:
  bool ready() const { return printer_.ready(); }
  std::string why() const { return printer_.why(); }
  const PrivateCupsd& cupsd() const { return printer_.cupsd(); }

  // Runs the module through the SDK stand-in with the JSON settings; the stand-in's output
  // (the module's lines, then the record it read back) and the exit status.
  ChildResult Convert(const std::string& json, int timeoutSeconds = 60,
                      const std::vector<std::string>& extraEnvironment = {}) const {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    // The run number gives each call its own settings file, config-1.json and then config-2.json,
    // so a test that converts twice does not overwrite the first run's settings.
    const std::string config = Write("config-" + std::to_string(++runs_) + ".json", json);
    std::vector<std::string> environment = printer_.environment();
    // The extra entries come after the printer's own ones. Tests use them to set TMPDIR or PATH
    // for one run without changing the fixture.
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return RunChild(bin + "/sdk_standin",
                    {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                    WithEnvironment(environment, timeoutSeconds));
  }

  // Only builds the name and creates nothing, so it also serves for outputs that the run is
  // expected to make, or not to make.
  std::string Path(const std::string& name) const { return printer_.files().path() + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    return printer_.files().Write(name, content);
  }

 private:
  InstalledPrinter printer_;
  // Mutable because Convert is const for its callers but must still count its runs.
  mutable int runs_ = 0;
};

// The strings go into the JSON as they are, without escaping, so paths must hold no quotes or
// backslashes. The extra text is a list of complete members without braces.
std::string Settings(const std::string& input, const std::string& output, int method,
                     const std::string& extra = "") {
  // With method 1 and the extra text "scale-option": 1, the object ends in "printing-method": 1,
  // "scale-option": 1}. With no extra text the separating comma is left out too, because a
  // trailing comma would not be valid JSON.
  return "{\"input-file\": \"" + input + "\", \"output-file\": \"" + output +
         "\", \"printing-method\": " + std::to_string(method) + (extra.empty() ? "" : ", ") +
         extra + "}";
}

// The expected pages are sheets of the output, which differ from the input's pages when several
// share a sheet; width and height are in points. The first member becomes part of the test's name,
// so it must be unique and made of letters, digits and underscores.
struct ConversionCase {
  const char* what;
  const char* input;  // "pdf3", "text2" or "png"
  const char* extra;  // more JSON settings
  int pages;
  double width, height;
};
using quillet_test::PrintTo;

// The parameterised cases register as Cases/ConversionTest. The plain TESTs of the same name
// further down are a separate suite, do not derive from this class and have no parameter.
class ConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, BatchConvertMakesThePdfTheSettingsAskFor) {
  const ConversionCase& c = GetParam();
  PrinterFixture printer;
  // This check stands before the readiness assertion so that a machine without cupsd skips the
  // test instead of failing it.
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();

  std::string input;
  if (std::string(c.input) == "pdf3") {
    input = printer.Write("three.pdf", MakePdf(3));
  } else if (std::string(c.input) == "text2") {
    std::string text;
    // The text case expects two pages, so the ninety lines must overflow one Letter sheet and
    // still fit on two. Changing the count can change the expected pages.
    for (int line = 1; line <= 90; ++line)
      text += "Line " + std::to_string(line) + "\n";
    input = printer.Write("two-pages.txt", text);
  } else {
    const std::string pdf = printer.Write("picture.pdf", MakePdf(1, 200, 100));
    // With -singlefile, pdftoppm adds no page number to the name, so the result is exactly
    // picture.png, the path used below.
    ASSERT_EQ(RunChild("/usr/bin/pdftoppm",
                       {"-png", "-r", "30", "-singlefile", pdf, printer.Path("picture")})
                  .exitStatus,
              0);
    input = printer.Path("picture.png");
  }
  const std::string output = printer.Path("out.pdf");
  const ChildResult run = printer.Convert(Settings(input, output, 1, c.extra));

  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << printer.cupsd().ErrorLog();
  // The leading newline makes the status start a line of its own, so the same words inside another
  // message do not count.
  EXPECT_NE(run.out.find("\nQuillet Status: ReadyToPrint\n"), std::string::npos) << run.out;
  EXPECT_NE(
      run.out.find("Quillet Info: Printing to PDF Printer using BatchConvert('" + input + "')\n"),
      std::string::npos)
      << run.out;
  const std::regex done("Quillet Status: Done, JobID: ([0-9]+), Pages printed: ([0-9]+)\n");
  std::smatch m;
  // This must be an ASSERT: the captured job id and page count are read right after it, and
  // converting an empty match to a number would throw.
  ASSERT_TRUE(std::regex_search(run.out, m, done)) << run.out;
  EXPECT_EQ(std::stoi(m[2]), c.pages);
  // The captured job id is used again here, so the record must describe the same job as the
  // printed line, not merely some finished job.
  EXPECT_NE(run.out.find("sdk: record magic=CORV status=3 job-id=" + std::string(m[1]) +
                         " pages-printed=" + std::to_string(c.pages)),
            std::string::npos)
      << run.out;

  const PdfFacts pdf = ReadPdf(output);
  EXPECT_EQ(pdf.pages, c.pages);
  // Half a point allows for rounding: 210 mm is 210 * 72 / 25.4 = 595.276 points, while the table
  // says 595.28.
  EXPECT_NEAR(pdf.width, c.width, 0.5);
  EXPECT_NEAR(pdf.height, c.height, 0.5);
}

// Sizes in tenths of a millimetre work out as 1000 = 100 mm = 283.46 points and 1500 = 150 mm =
// 425.2 points. Landscape swaps 612 x 792 to 792 x 612. Margins and scaling change what is on the
// sheet but not the sheet, so those cases keep the Letter size. The two by three grid has six
// cells, so three pages need one sheet.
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

// The output path must be a regular file or nothing: the input, a FIFO, a device node or a folder
// is refused before anything is printed, and stays as it was; a symbolic link to a file is
// replaced by the PDF, the file it named kept.
TEST(ConversionTest, AnOutputThatIsNotANewOrRegularFileIsRefusedBeforePrinting) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string input = printer.Write("in.pdf", MakePdf(1));
  const std::string target = printer.Write("target.pdf", "kept");
  ASSERT_EQ(::mkfifo(printer.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(printer.Path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), printer.Path("link.pdf").c_str()), 0);
  const bool device = ::mknod(printer.Path("device").c_str(), S_IFCHR | 0600, ::makedev(1, 7)) == 0;
  struct Case {
    std::string output;
    const char* line;  // nullptr: converted
    mode_t typeAfter;
  };
  const std::vector<Case> cases = {
      {input, "is the input file itself", S_IFREG},
      {printer.Path("fifo"), "is not a regular file", S_IFIFO},
      {printer.Path("folder"), "is not a regular file", S_IFDIR},
      {printer.Path("device"), "is not a regular file", S_IFCHR},
      {printer.Path("missing/out.pdf"), "cannot create a file in the folder", 0},
      {printer.Path("link.pdf"), nullptr, S_IFREG},
  };
  for (const Case& c : cases) {
    if (c.output.ends_with("/device") && !device) {
      std::cout << "device node case skipped: mknod needs root\n";
      continue;
    }
    const ChildResult run = printer.Convert(Settings(input, c.output, 1));
    EXPECT_EQ(run.exitStatus, c.line == nullptr ? 0 : 255) << c.output << "\n" << run.out;
    if (c.line != nullptr) {
      EXPECT_NE(run.out.find(c.line), std::string::npos) << c.output << "\n" << run.out;
    }
    struct stat after {};
    const bool there = ::lstat(c.output.c_str(), &after) == 0;
    EXPECT_EQ(there ? after.st_mode & S_IFMT : 0, c.typeAfter) << c.output;
  }
  EXPECT_EQ(ReadPdf(input).pages, 1) << "the input was overwritten";
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_EQ(ReadPdf(printer.Path("link.pdf")).pages, 1);
}

TEST(ConversionTest, LaunchProcessToPrintPrintsATextFileThroughThePrinter) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string input = printer.Write("note.txt", "A short note.\n");
  const std::string output = printer.Path("note.pdf");
  // Method 2 goes through a launched print command, yet the result must still arrive at the output
  // path from the settings.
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
  const auto start = std::chrono::steady_clock::now();
  // The run may take up to 60 seconds, well above the 10 allowed below, so a slow ending shows up
  // as a failed time check with the module's output attached.
  const ChildResult run = printer.Convert(Settings(input, printer.Path("empty.pdf"), 2), 60);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exitStatus, 255) << run.out << run.err;
  EXPECT_NE(run.out.find("Quillet Error: The print command for '" + input +
                         "' failed: lp: No file in print request.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Quillet Error: Failed to print '" + input + "'\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("InactivityTimeout"), std::string::npos) << run.out;
  EXPECT_LT(took, std::chrono::seconds(10)) << run.out;
}

// Text is typeset for the sheet's printable area, so with no scaling nothing of it is cut off,
// whatever the paper, orientation and margins.
TEST(ConversionTest, TextIsTypesetForThePrintableAreaAndLosesNothing) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  std::string text = "Wfirst line at the left edge\n";
  for (int line = 2; line < 30; ++line)
    text += "line " + std::to_string(line) + "\n";
  text += "Wlast line\n";
  const std::string input = printer.Write("edges.txt", text);
  const std::string output = printer.Path("edges.pdf");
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
    // Blank lines and the form feed that pdftotext writes after a page are not text lines, so they
    // must not add to the count.
    const auto first = line.find_first_not_of(" \f\t\r");
    if (first == std::string::npos)
      continue;
    // The length is last minus first plus one: in "  ab " the first is 2 and the last 3, which
    // keeps the two letters.
    lines.push_back(line.substr(first, line.find_last_not_of(" \f\t\r") - first + 1));
  }
  EXPECT_EQ(lines.size(), 30u) << words.out;
}

TEST(ConversionTest, InMemoryOutputEndsWithoutAFile) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string input = printer.Write("three.pdf", MakePdf(3));
  // The path is still given in the settings, so the check at the end shows that the option keeps
  // the file from being written, not that no name was known.
  const std::string output = printer.Path("never.pdf");
  const ChildResult run =
      printer.Convert(Settings(input, output, 1, "\"get-output-pdf-inmemory\": true"));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  // This run ends without the Done line, and its record shows status 1 where the runs that write a
  // file show 3. The page count must still be complete.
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
  // The bytes are the same on every run: index 1 gives 239, index 2 gives 222. The step is odd, so
  // each block of 256 bytes holds every value once, and the content does not match the docx name.
  for (std::size_t i = 0; i < junk.size(); ++i)
    junk[i] = static_cast<char>((i * 7919) & 0xFF);
  const std::string input = printer.Write("report.docx", junk);
  const ChildResult run = printer.Convert(Settings(input, printer.Path("x.pdf"), 1), 90);
  EXPECT_EQ(run.exitStatus, 255) << run.out << run.err;
  // The search text stops before the error number, so the test asks for a reported failure without
  // fixing which one.
  EXPECT_NE(run.out.find("Quillet Error: BatchConvert('" + input + "') failed with error "),
            std::string::npos)
      << run.out;
}

TEST(ConversionTest, AMissingPrinterIsInstalledDuringTheRun) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  // The queue is deleted on the private server after the readiness check, so the run starts from a
  // working server that lacks just the printer. If the queue stayed, the lines about installing it
  // would not be expected.
  ASSERT_EQ(printer.cupsd().RunClient("/usr/sbin/lpadmin", {"-x", kQueue}).exitStatus, 0);
  const std::string input = printer.Write("one.pdf", MakePdf(1));
  const ChildResult run = printer.Convert(Settings(input, printer.Path("one-out.pdf"), 1));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\nQuillet Info: Printer 'Corvane PDF Printer' not found, trying to "
                         "install it...\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Quillet Info: Printer 'Corvane PDF Printer' successfully installed\n"),
            std::string::npos)
      << run.out;
}

// The office suite's program on this machine; "" when it is not installed.
std::string OfficeProgram() {
  for (const char* program : {"/usr/bin/soffice", "/usr/bin/libreoffice"}) {
    if (::access(program, X_OK) == 0)
      return program;
  }
  return {};
}

// The text of a PDF, as pdftotext gives it back.
std::string PdfText(const std::string& path) {
  // The exit status is not looked at. If pdftotext fails, the callers' searches for expected words
  // are what report it.
  return RunChild("/usr/bin/pdftotext", {"-layout", path, "-"}).out;
}

// The type is used twice, as the format given to the suite's converter and as the extension of the
// file that comes out, so it must be valid as both.
struct OfficeCase {
  const char* what;
  const char* type;  // the input's extension: "odt", "docx", "xlsx" or "html"
  int method;        // 1 BatchConvert, 2 LaunchProcessToPrint
};

class OfficeConversionTest : public testing::TestWithParam<OfficeCase> {
 protected:
  // The input document, made by the suite from a text or CSV source (HTML is written as it is),
  // in a folder of the test's own.
  std::string MakeInput(const PrinterFixture& printer, const std::string& type) {
    if (type == "html") {
      return printer.Write("page.html",
                           "<!DOCTYPE html><html><head><title>Page</title></head><body>"
                           "<h1>Harbour timetable</h1><p>The ferry leaves at dawn.</p>"
                           "</body></html>\n");
    }
    std::string source;
    if (type == "xlsx") {
      source = printer.Write("table.csv", "Region,Sales\nNorth,1200\nZebraland,5600\n");
    } else {
      std::string text;
      // Seventy lines are meant to run onto a second A4 page, so the test can tell a whole
      // document from one cut after its first page.
      for (int line = 1; line <= 70; ++line)
        text += "Line " + std::to_string(line) + " of the quarterly report\n";
      source = printer.Write("report.txt", text);
    }
    // A profile of its own keeps the suite away from the user's settings and from an office
    // instance that is already running, which would otherwise take over the request.
    const TempDir profile;
    const ChildResult made =
        RunChild(OfficeProgram(),
                 {"-env:UserInstallation=file://" + profile.path(), "--headless", "--convert-to",
                  type, "--outdir", printer.Path("input"), source},
                 {{"HOME=" + profile.path()}, "", 120});
    // The converter keeps the source's base name and changes the extension, so report.txt becomes
    // input/report.odt and table.csv becomes input/table.xlsx.
    const std::string stem = type == "xlsx" ? "table" : "report";
    const std::string input = printer.Path("input/" + stem + "." + type);
    // The file itself is checked, not the converter's exit status. It is an EXPECT because a
    // function that returns a value cannot use ASSERT.
    EXPECT_EQ(::access(input.c_str(), R_OK), 0) << made.out << made.err;
    return input;
  }
};

// A real office document or HTML page becomes a PDF of its whole content on the settings' paper,
// printed by the suite itself (launch) or converted by it for the driver (batch), and the
// suite's private folders are gone afterwards.
TEST_P(OfficeConversionTest, TheSuiteMakesThePdfOfTheWholeDocument) {
  const OfficeCase& c = GetParam();
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  if (OfficeProgram().empty())
    GTEST_SKIP() << "LibreOffice is not installed";
  PrinterFixture printer;
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string input = MakeInput(printer, c.type);
  // The module gets this empty folder as TMPDIR, while the test's own files stay in the printer's
  // folder. Anything found here at the end was therefore left by the run.
  const TempDir tmp;
  const std::string output = printer.Path("out.pdf");
  const ChildResult run = printer.Convert(
      Settings(input, output, c.method, "\"page-width\": 210, \"page-height\": 297"), 120,
      {"TMPDIR=" + tmp.path()});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << printer.cupsd().ErrorLog();
  EXPECT_EQ(run.out.find("Could not find associated application"), std::string::npos) << run.out;

  // Only the two text formats carry the seventy-line report; the small table and the HTML page fit
  // on one sheet each.
  const int pages = std::string(c.type) == "odt" || std::string(c.type) == "docx" ? 2 : 1;
  EXPECT_NE(run.out.find(", Pages printed: " + std::to_string(pages) + "\n"), std::string::npos)
      << run.out;
  const PdfFacts pdf = ReadPdf(output);
  EXPECT_EQ(pdf.pages, pages);
  EXPECT_NEAR(pdf.width, 595.28, 0.5);
  EXPECT_NEAR(pdf.height, 841.89, 0.5);
  const std::string text = PdfText(output);
  if (std::string(c.type) == "html") {
    EXPECT_NE(text.find("Harbour timetable"), std::string::npos) << text;
    EXPECT_NE(text.find("The ferry leaves at dawn."), std::string::npos) << text;
    EXPECT_EQ(text.find("<h1>"), std::string::npos) << "the page's source was printed:\n" << text;
  } else if (std::string(c.type) == "xlsx") {
    EXPECT_NE(text.find("Zebraland"), std::string::npos) << text;
    EXPECT_NE(text.find("5600"), std::string::npos) << text;
  } else {
    EXPECT_NE(text.find("Line 1 of the quarterly report"), std::string::npos) << text;
    EXPECT_NE(text.find("Line 70 of the quarterly report"), std::string::npos) << text;
  }
  // The launched suite may still be on its way out when the run has ended.
  bool clean = false;
  // Polls at most 500 times, 20 ms apart, so leftovers get about ten seconds to disappear and a
  // clean folder ends the wait at once.
  for (int i = 0; i < 500 && !clean; ++i) {
    clean = std::filesystem::is_empty(tmp.path());
    if (!clean)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The streamed message is evaluated only when the check fails, so the first entry is not read
  // from an empty folder on success.
  EXPECT_TRUE(clean) << "left in TMPDIR: "
                     << std::filesystem::directory_iterator(tmp.path())->path();
}

// Each of the four types runs with both methods, because printing by the suite and converting for
// the driver take different paths to the same expected PDF.
INSTANTIATE_TEST_SUITE_P(
    Types, OfficeConversionTest,
    testing::Values(OfficeCase{"odt_batch", "odt", 1}, OfficeCase{"odt_launch", "odt", 2},
                    OfficeCase{"docx_batch", "docx", 1}, OfficeCase{"docx_launch", "docx", 2},
                    OfficeCase{"xlsx_batch", "xlsx", 1}, OfficeCase{"xlsx_launch", "xlsx", 2},
                    OfficeCase{"html_batch", "html", 1}, OfficeCase{"html_launch", "html", 2}),
    [](const auto& info) { return std::string(info.param.what); });

// Text of other types (Markdown here) prints as text when launched, through the text filter.
TEST(ConversionTest, LaunchProcessToPrintPrintsOtherTextTypesAsText) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string input = printer.Write("notes.md", "# Notes\n\n- first point\n");
  const std::string output = printer.Path("notes.pdf");
  const ChildResult run = printer.Convert(Settings(input, output, 2));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_EQ(ReadPdf(output).pages, 1);
  EXPECT_NE(PdfText(output).find("first point"), std::string::npos) << PdfText(output);
}

// Without the suite an office document is refused before anything is printed, and the lines say
// which package would print it.
TEST(ConversionTest, WithoutTheSuiteAnOfficeDocumentIsRefusedWithThePackageNamed) {
  PrinterFixture printer;
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(printer.ready()) << printer.why();
  // The content starts like a ZIP archive, as OpenDocument files do, but holds no document. That
  // is enough because the run must be refused before anything is printed.
  const std::string input = printer.Write("letter.odt", std::string("PK\x03\x04", 4) + "rest");
  const TempDir emptyBin;
  const std::vector<std::string> noSuite = {"PATH=" + emptyBin.path() + ":/nonexistent"};
  const ChildResult launch =
      printer.Convert(Settings(input, printer.Path("l.pdf"), 2), 60, noSuite);
  EXPECT_EQ(launch.exitStatus, 255) << launch.out;
  // The expected text spans a line break, so the hint about the package must directly follow the
  // error.
  EXPECT_NE(launch.out.find("Quillet Error: Could not find associated application on the system "
                            "to print this type of file '.odt'\nQuillet Info: LibreOffice "),
            std::string::npos)
      << launch.out;
  EXPECT_NE(launch.out.find("libreoffice-writer-nogui"), std::string::npos) << launch.out;

  const ChildResult batch = printer.Convert(Settings(input, printer.Path("b.pdf"), 1), 60, noSuite);
  EXPECT_EQ(batch.exitStatus, 255) << batch.out;
  // Batch conversion names the document by its MIME type, where the launch above names the
  // extension.
  EXPECT_NE(batch.out.find("application/vnd.oasis.opendocument.text"), std::string::npos)
      << batch.out;
  EXPECT_NE(batch.out.find("libreoffice-writer-nogui"), std::string::npos) << batch.out;
  EXPECT_EQ(batch.out.find("Quillet Status: Done"), std::string::npos) << batch.out;
  // Lists finished as well as waiting jobs, after both runs, so an empty answer shows that neither
  // left a job on the server.
  EXPECT_EQ(printer.cupsd().RunClient("/usr/bin/lpstat", {"-W", "all", "-o"}).out, "");
}

}  // namespace
}  // namespace quillet_test
