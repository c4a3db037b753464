// Page geometry of whole conversions: PDF, PostScript and image input through the real module,
// installer, driver plugin and backend against a private cupsd, printed with BatchConvert and
// with LaunchProcessToPrint (`lp`). Every page must land whole on the sheet that the settings
// configure (turned to suit its first page where the orientation is left open): at 100 % when
// it fits, shrunk (never cut) when it does not, and at exactly the scale asked for with fit,
// percentage and grid; each page of a mixed document on its own.
//
// Each input page carries a marker word at each corner. Where a page landed is read back with
// `pdftotext -bbox` (the markers, against their places in the input) and `pdfinfo -box` (the
// sheets); images are rendered with `pdftoppm` and measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/installed_printer.h"
#include "support/named_case.h"
#include "support/pdf_reading.h"
#include "support/sample_pdf.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

constexpr double kPointsPerMm = 72 / 25.4;

struct Size {
  double width = 0, height = 0;
};

constexpr Size kLetter{612, 792};
constexpr Size kA4{210 * kPointsPerMm, 297 * kPointsPerMm};
constexpr Size kA3{297 * kPointsPerMm, 420 * kPointsPerMm};
constexpr Size kA4Landscape{kA4.height, kA4.width};
constexpr Size kLabel{100 * kPointsPerMm, 50 * kPointsPerMm};

// A rectangle as poppler's tools give it: points from the page's top-left corner, y downwards.
struct Box {
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "[" << b.xMin << " " << b.yMin << " " << b.xMax << " " << b.yMax << "]";
}

std::string Number(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.4f", value);
  return text.data();
}

// ---------------------------------------------------------------------------------------------
// Inputs: pages with a marker word at each corner, as PDF and as PostScript.

constexpr std::array<const char*, 4> kCorners = {"TL", "TR", "BL", "BR"};

// The marker of page `page` (from 1) at `corner`, e.g. "P2BR".
std::string Marker(std::size_t page, const char* corner) {
  return "P" + std::to_string(page) + corner;
}

// Where a corner's marker starts (its baseline's left end), in PDF space: 5 pt in from the
// left or bottom edge, 40 pt from the right edge and 15 pt from the top for the word itself.
std::array<double, 2> MarkerOrigin(Size page, const char* corner) {
  const bool right = corner[1] == 'R';
  const bool top = corner[0] == 'T';
  return {right ? page.width - 40 : 5, top ? page.height - 15 : 5};
}

// A PDF of pages of these sizes, each with its four markers in 10 pt Helvetica.
std::string MarkedPdf(const std::vector<Size>& pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::size_t pageObject = objects.size() + 1;
    kids += std::to_string(pageObject) + " 0 R ";
    std::string content;
    for (const char* corner : kCorners) {
      const auto [x, y] = MarkerOrigin(pages[i], corner);
      content += "BT /F1 10 Tf " + Number(x) + " " + Number(y) + " Td (" + Marker(i + 1, corner) +
                 ") Tj ET\n";
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Number(pages[i].width) +
                      " " + Number(pages[i].height) + "] /Resources << /Font << /F1 3 0 R >> >> " +
                      "/Contents " + std::to_string(pageObject + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "endstream");
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return PdfFromObjects(objects);
}

// The same pages as PostScript, each setting its own page size.
std::string MarkedPostScript(const std::vector<Size>& pages) {
  std::string ps = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages.size()) + "\n%%EndComments\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    ps += "%%Page: " + std::to_string(i + 1) + " " + std::to_string(i + 1) + "\n";
    ps += "<< /PageSize [" + Number(pages[i].width) + " " + Number(pages[i].height) +
          "] >> setpagedevice\n/Helvetica findfont 10 scalefont setfont\n";
    for (const char* corner : kCorners) {
      const auto [x, y] = MarkerOrigin(pages[i], corner);
      ps += Number(x) + " " + Number(y) + " moveto (" + Marker(i + 1, corner) + ") show\n";
    }
    ps += "showpage\n";
  }
  return ps + "%%EOF\n";
}

// A one-page PDF of this size filled with pure blue, to be made into a picture.
std::string BluePdf(Size size) {
  const std::string content =
      "0 0 1 rg 0 0 " + Number(size.width) + " " + Number(size.height) + " re f\n";
  return PdfFromObjects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Number(size.width) + " " +
           Number(size.height) + "] /Contents 4 0 R >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"});
}

// ---------------------------------------------------------------------------------------------
// Reading outputs back.

struct TextPage {
  Size size;
  std::map<std::string, Box> words;
};

double Attribute(const std::string& tag, const std::string& name) {
  const std::regex pattern(name + "=\"([-0-9.]+)\"");
  std::smatch m;
  return std::regex_search(tag, m, pattern) ? std::stod(m[1]) : NAN;
}

// Every page's size and words, as `pdftotext -bbox` reads them.
std::vector<TextPage> ReadWords(const std::string& pdf) {
  const ChildResult run = RunChild("/usr/bin/pdftotext", {"-bbox", pdf, "-"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<TextPage> pages;
  std::istringstream lines(run.out);
  const std::regex word("<word ([^>]*)>([^<]*)</word>");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("<page ") != std::string::npos) {
      pages.push_back({{Attribute(line, "width"), Attribute(line, "height")}, {}});
    } else if (!pages.empty() && std::regex_search(line, m, word)) {
      const std::string tag = m[1];
      pages.back().words[m[2]] = {Attribute(tag, "xMin"), Attribute(tag, "yMin"),
                                  Attribute(tag, "xMax"), Attribute(tag, "yMax")};
    }
  }
  return pages;
}

struct PageBoxes {
  Box media, crop;  // as pdfinfo prints them: x0 y0 x1 y1 in PDF space
};

// The media and crop box of every page, as `pdfinfo -box` reads them.
std::vector<PageBoxes> ReadBoxes(const std::string& pdf, std::size_t pages) {
  const ChildResult run =
      RunChild("/usr/bin/pdfinfo",
               {"-box", "-f", "1", "-l", std::to_string(std::max<std::size_t>(pages, 1)), pdf});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<PageBoxes> boxes;
  const std::regex line(
      "Page +([0-9]+) (MediaBox|CropBox): +([-0-9.]+) +([-0-9.]+) +([-0-9.]+) +([-0-9.]+)");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    const auto index = static_cast<std::size_t>(std::stoi(m[1])) - 1;
    if (boxes.size() <= index)
      boxes.resize(index + 1);
    const Box box{std::stod(m[3]), std::stod(m[4]), std::stod(m[5]), std::stod(m[6])};
    (m[2] == "MediaBox" ? boxes[index].media : boxes[index].crop) = box;
  }
  return boxes;
}

// The number of pages `pdfinfo` counts; 0 for a file that is no PDF.
std::size_t PageCount(const std::string& pdf) {
  const ChildResult run = RunChild("/usr/bin/pdfinfo", {pdf});
  std::smatch m;
  return run.exitStatus == 0 && std::regex_search(run.out, m, std::regex("Pages:\\s+(\\d+)"))
             ? static_cast<std::size_t>(std::stoi(m[1]))
             : 0;
}

// The region of page `page` (from 1) that is painted blue, rendered at 72 dpi, in points from
// the top-left corner; nothing when no pixel is. A picture's edge pixels count whole.
std::optional<Box> BlueRegion(const std::string& pdf, std::size_t page, const TempDir& dir) {
  int status = 0;
  const std::optional<PixelBounds> blue = BluePixelBounds(
      pdf, static_cast<int>(page), dir.path() + "/render-" + std::to_string(page), status);
  EXPECT_EQ(status, 0);
  if (!blue)
    return std::nullopt;
  return Box{double(blue->left), double(blue->top), double(blue->right), double(blue->bottom)};
}

// ---------------------------------------------------------------------------------------------
// The settings: sheets and scalings, as the host sends them.

struct Sheet {
  const char* name;
  const char* json;
  Size size;
  const char* media;                // what the driver asks CUPS to typeset for: the printable area
  double marginX = 0, marginY = 0;  // points, on each side
  bool orientationFixed = false;    // else each sheet turns to suit its first page
};

const std::array<Sheet, 4> kSheets = {{
    {"letter_default", "", kLetter, "na_letter_8.5x11in"},
    {"a4", "\"page-width\": 210, \"page-height\": 297", kA4, "iso_a4_210x297mm"},
    {"custom_200x250mm_margins",
     "\"page-width\": 200, \"page-height\": 250, \"page-margin-horizontal\": 10, "
     "\"page-margin-vertical\": 15",
     {200 * kPointsPerMm, 250 * kPointsPerMm},
     "Custom.510.2x623.6",
     10 * kPointsPerMm,
     15 * kPointsPerMm},
    {"letter_landscape",
     "\"page-orientation\": 2",
     {kLetter.height, kLetter.width},
     "Custom.792.0x612.0",
     0,
     0,
     true},
}};

enum class Mode { None, Fit, Percent, Grid };

struct Scaling {
  const char* name;
  const char* json;
  Mode mode;
};

constexpr double kPercent = 50;
constexpr int kGridRows = 2, kGridColumns = 2;

const std::array<Scaling, 4> kScalings = {{
    {"none", "", Mode::None},
    {"fit", "\"scale-option\": 1", Mode::Fit},
    {"percent_50", "\"scale-option\": 2, \"scale-percentage\": 50", Mode::Percent},
    {"grid_2x2", "\"scale-option\": 3, \"scale-rows\": 2, \"scale-columns\": 2", Mode::Grid},
}};

// Where page `index` (from 0) of a document goes: its sheet and the area it is centred in.
struct Slot {
  std::size_t sheet = 0;
  Box area;  // top-left origin
};

Slot SlotFor(std::size_t index, const Sheet& sheet, Mode mode) {
  const Box printable{sheet.marginX, sheet.marginY, sheet.size.width - sheet.marginX,
                      sheet.size.height - sheet.marginY};
  if (mode != Mode::Grid)
    return {index, printable};
  const std::size_t cells = kGridRows * kGridColumns;
  const std::size_t cell = index % cells;
  const double width = (printable.xMax - printable.xMin) / kGridColumns;
  const double height = (printable.yMax - printable.yMin) / kGridRows;
  const double left = printable.xMin + static_cast<double>(cell % kGridColumns) * width;
  const double top = printable.yMin + static_cast<double>(cell / kGridColumns) * height;
  return {index / cells, {left, top, left + width, top + height}};
}

// The scale a page of `page` must get in `area`: what the host asked for, and with no scaling
// asked for 100 % unless the page does not fit.
double ExpectedScale(Size page, const Box& area, Mode mode) {
  const double fit =
      std::min((area.xMax - area.xMin) / page.width, (area.yMax - area.yMin) / page.height);
  switch (mode) {
    case Mode::None:
      return std::min(1.0, fit);
    case Mode::Percent:
      return kPercent / 100;
    case Mode::Fit:
    case Mode::Grid:
      return fit;
  }
  return 1;
}

// The sheet that holds a first page of `page`: as the settings give it, or, when they leave the
// orientation open, turned where the page's orientation is not the sheet's.
Sheet OrientedFor(Size page, const Sheet& sheet) {
  const bool pageLandscape = page.width > page.height, pagePortrait = page.width < page.height;
  const bool sheetLandscape = sheet.size.width > sheet.size.height;
  const bool sheetPortrait = sheet.size.width < sheet.size.height;
  if (sheet.orientationFixed ||
      !((pageLandscape && sheetPortrait) || (pagePortrait && sheetLandscape)))
    return sheet;
  Sheet turned = sheet;
  turned.size = {sheet.size.height, sheet.size.width};
  return turned;
}

std::size_t SheetCount(std::size_t pages, Mode mode) {
  const std::size_t perSheet = mode == Mode::Grid ? kGridRows * kGridColumns : 1;
  return (pages + perSheet - 1) / perSheet;
}

// ---------------------------------------------------------------------------------------------
// The installed printer, shared by the cases of a suite, and module runs.

class SharedPrinter {
 public:
  SharedPrinter() {
    // The file types the launched print commands are looked up by, whatever the machine has.
    printer_.files().Write("home/.mime.types",
                           "application/pdf pdf\napplication/postscript ps\nimage/jpeg jpg\n");
  }
  const InstalledPrinter& printer() const { return printer_; }

  // Converts `input` to `output` with the method and extra JSON settings.
  ChildResult Convert(const std::string& input, const std::string& output, int method,
                      const std::string& extra) const {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    const std::string json = "{\"input-file\": \"" + input + "\", \"output-file\": \"" + output +
                             "\", \"printing-method\": " + std::to_string(method) +
                             (extra.empty() ? "" : ", " + extra) + "}";
    const std::string config =
        printer_.files().Write("config-" + std::to_string(++runs_) + ".json", json);
    return RunChild(bin + "/sdk_standin",
                    {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                    WithEnvironment(printer_.environment(), 60));
  }

  std::string Path(const std::string& name) const { return printer_.files().path() + "/" + name; }

 private:
  InstalledPrinter printer_;
  mutable int runs_ = 0;
};

constexpr int kBatch = 1;
constexpr int kLaunch = 2;

std::string MethodName(int method) {
  return method == kBatch ? "batch" : "launch";
}

// The JSON settings of a sheet and a scaling together.
std::string Extra(const Sheet& sheet, const Scaling& scaling) {
  std::string extra = sheet.json;
  if (*scaling.json != '\0')
    extra += (extra.empty() ? "" : ", ") + std::string(scaling.json);
  return extra;
}

class GeometryTest {
 protected:
  static void SetUpPrinter() {
    if (PrivateCupsd::Installed() && shared_ == nullptr)
      shared_ = std::make_unique<SharedPrinter>();
  }
  static void TearDownPrinter() { shared_.reset(); }

  // Whether the shared printer is installed; a failure of the test when it is not.
  static bool Ready() {
    if (shared_ == nullptr)
      return false;
    EXPECT_TRUE(shared_->printer().ready()) << shared_->printer().why();
    return shared_->printer().ready();
  }

  static std::unique_ptr<SharedPrinter> shared_;
};

std::unique_ptr<SharedPrinter> GeometryTest::shared_;

// Runs one conversion and checks that it reported success; the output's path, or "" after a
// failure has been recorded.
std::string ConvertOrFail(const SharedPrinter& shared, const std::string& input, int method,
                          const std::string& extra, const std::string& name) {
  const std::string output = shared.Path(name + ".pdf");
  const ChildResult run = shared.Convert(input, output, method, extra);
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << shared.printer().cupsd().ErrorLog();
  return run.exitStatus == 0 ? output : "";
}

// The options the filters of the latest job were started with, from the scheduler's log.
std::string LastJobOptions(const PrivateCupsd& cupsd) {
  const std::string log = ReadFile(cupsd.root() + "/log/error_log");
  const std::regex arguments("argv\\[5\\]=\"([^\"]*)\"");
  std::string last;
  for (std::sregex_iterator it(log.begin(), log.end(), arguments), end; it != end; ++it)
    last = (*it)[1];
  return " " + last + " ";
}

// ---------------------------------------------------------------------------------------------
// Documents: every marker of every page, at the scale and place the settings give.

struct DocumentCase {
  std::string name;
  bool postscript;
  std::vector<Size> pages;
  int method;
};

// Checks every sheet's boxes and every source page's markers in `output`.
void ExpectPagesWholeAtTheirScale(const std::vector<TextPage>& source,
                                  const std::vector<Size>& sizes, const std::string& output,
                                  const Sheet& givenSheet, Mode mode) {
  const std::size_t sheets = SheetCount(sizes.size(), mode);
  ASSERT_EQ(PageCount(output), sheets);
  const std::vector<PageBoxes> boxes = ReadBoxes(output, sheets);
  ASSERT_EQ(boxes.size(), sheets);
  const std::size_t perSheet = mode == Mode::Grid ? kGridRows * kGridColumns : 1;
  std::vector<Sheet> oriented;
  for (std::size_t q = 0; q < sheets; ++q)
    oriented.push_back(OrientedFor(sizes[q * perSheet], givenSheet));
  for (std::size_t q = 0; q < sheets; ++q) {
    SCOPED_TRACE("sheet " + std::to_string(q + 1));
    const Sheet& sheet = oriented[q];
    EXPECT_NEAR(boxes[q].media.xMin, 0, 0.01);
    EXPECT_NEAR(boxes[q].media.yMin, 0, 0.01);
    EXPECT_NEAR(boxes[q].media.xMax, sheet.size.width, 0.01);
    EXPECT_NEAR(boxes[q].media.yMax, sheet.size.height, 0.01);
    EXPECT_NEAR(boxes[q].crop.xMax - boxes[q].crop.xMin, sheet.size.width, 0.01);
    EXPECT_NEAR(boxes[q].crop.yMax - boxes[q].crop.yMin, sheet.size.height, 0.01);
  }
  const std::vector<TextPage> words = ReadWords(output);
  ASSERT_EQ(words.size(), sheets);
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE("source page " + std::to_string(k + 1));
    const Sheet& sheet = oriented[k / perSheet];
    const Slot slot = SlotFor(k, sheet, mode);
    const std::map<std::string, Box>& out = words[slot.sheet].words;
    const std::map<std::string, Box>& in = source[k].words;
    std::map<std::string, Box> found;
    for (const char* corner : kCorners) {
      const std::string marker = Marker(k + 1, corner);
      const auto it = out.find(marker);
      if (it == out.end()) {
        ADD_FAILURE() << marker << " is missing from sheet " << slot.sheet + 1;
        continue;
      }
      const Box& b = it->second;
      EXPECT_TRUE(b.xMin >= -0.01 && b.yMin >= -0.01 && b.xMax <= sheet.size.width + 0.01 &&
                  b.yMax <= sheet.size.height + 0.01)
          << marker << " " << b << " lies outside the sheet";
      found[corner] = b;
    }
    if (found.size() != kCorners.size())
      continue;
    // The page's scale from the distances between its markers, against the input's.
    const double expected = ExpectedScale(sizes[k], slot.area, mode);
    const double scaleX = (found["TR"].xMin - found["TL"].xMin) /
                          (in.at(Marker(k + 1, "TR")).xMin - in.at(Marker(k + 1, "TL")).xMin);
    const double scaleY = (found["BL"].yMin - found["TL"].yMin) /
                          (in.at(Marker(k + 1, "BL")).yMin - in.at(Marker(k + 1, "TL")).yMin);
    EXPECT_NEAR(scaleX, expected, expected * 0.002) << "horizontal scale";
    EXPECT_NEAR(scaleY, expected, expected * 0.002) << "vertical scale";
    // Where the whole page went: from one marker's place, the scale and the page's size.
    const double left = found["TL"].xMin - expected * in.at(Marker(k + 1, "TL")).xMin;
    const double top = found["TL"].yMin - expected * in.at(Marker(k + 1, "TL")).yMin;
    const Box placed{left, top, left + expected * sizes[k].width, top + expected * sizes[k].height};
    EXPECT_NEAR((placed.xMin + placed.xMax) / 2, (slot.area.xMin + slot.area.xMax) / 2, 0.5)
        << "not centred across: " << placed << " in " << slot.area;
    EXPECT_NEAR((placed.yMin + placed.yMax) / 2, (slot.area.yMin + slot.area.yMax) / 2, 0.5)
        << "not centred down: " << placed << " in " << slot.area;
    if (mode != Mode::Percent) {
      EXPECT_TRUE(placed.xMin >= slot.area.xMin - 0.5 && placed.xMax <= slot.area.xMax + 0.5 &&
                  placed.yMin >= slot.area.yMin - 0.5 && placed.yMax <= slot.area.yMax + 0.5)
          << "the page " << placed << " does not lie whole in " << slot.area;
    }
  }
}

class DocumentGeometryTest : public GeometryTest, public testing::TestWithParam<DocumentCase> {
 protected:
  static void SetUpTestSuite() { SetUpPrinter(); }
  static void TearDownTestSuite() { TearDownPrinter(); }
};

TEST_P(DocumentGeometryTest, EveryPageIsWholeAtTheScaleAskedForOnEverySheet) {
  const DocumentCase& c = GetParam();
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(Ready());
  const SharedPrinter& shared = *shared_;
  const std::string pdf = shared.printer().files().Write(c.name + ".pdf", MarkedPdf(c.pages));
  const std::vector<TextPage> source = ReadWords(pdf);
  ASSERT_EQ(source.size(), c.pages.size());
  const std::string input =
      c.postscript ? shared.printer().files().Write(c.name + ".ps", MarkedPostScript(c.pages))
                   : pdf;
  for (const Sheet& sheet : kSheets) {
    for (const Scaling& scaling : kScalings) {
      const std::string name = c.name + "-" + sheet.name + "-" + scaling.name;
      SCOPED_TRACE(name);
      const std::string output =
          ConvertOrFail(shared, input, c.method, Extra(sheet, scaling), name);
      if (!output.empty())
        ExpectPagesWholeAtTheirScale(source, c.pages, output, sheet, scaling.mode);
    }
  }
}

// Each input document with each printing method.
std::vector<DocumentCase> DocumentCases() {
  const std::vector<std::pair<std::string, std::vector<Size>>> documents = {
      {"pdf_a4", {kA4}},
      {"pdf_letter", {kLetter}},
      {"pdf_a3", {kA3}},
      {"pdf_a4_landscape", {kA4Landscape}},
      {"pdf_label_100x50mm", {kLabel}},
      {"pdf_mixed_sizes", {kA4, kLetter, kA3, kA4Landscape, kLabel}},
      {"ps_a4", {kA4}},
      {"ps_mixed_sizes", {kA3, kLabel}},
  };
  std::vector<DocumentCase> cases;
  for (const int method : {kBatch, kLaunch}) {
    for (const auto& [name, pages] : documents)
      cases.push_back({name + "_" + MethodName(method), name.starts_with("ps_"), pages, method});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentGeometryTest, testing::ValuesIn(DocumentCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Pictures: CUPS typesets them; the driver places what it made. A 700 x 350 pt picture (700 x 350
// pixels at 72 dpi) must come out whole, aspect kept, centred, and never larger than its own
// size or the printable area allow.

constexpr Size kPicture{700, 350};

class PictureGeometryTest : public GeometryTest, public testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { SetUpPrinter(); }
  static void TearDownTestSuite() { TearDownPrinter(); }
};

TEST_P(PictureGeometryTest, APictureIsWholeCentredAndNoLargerThanItsOwnSize) {
  const int method = GetParam();
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(Ready());
  const SharedPrinter& shared = *shared_;
  const std::string drawing = shared.printer().files().Write("picture.pdf", BluePdf(kPicture));
  const ChildResult made = RunChild(
      "/usr/bin/pdftoppm", {"-jpeg", "-r", "72", "-singlefile", drawing, shared.Path("picture")});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  // A JPEG, whose 72 dpi are exact (a PNG's pixels per metre are not, and CUPS rounds them).
  const std::string input = shared.Path("picture.jpg");
  constexpr double kPixel = 2.5;  // a 1 pt pixel at each edge, and rounding
  for (const Sheet& sheet : kSheets) {
    const std::string name = "picture-" + MethodName(method) + "-" + sheet.name;
    SCOPED_TRACE(name);
    const std::string output = ConvertOrFail(shared, input, method, sheet.json, name);
    if (output.empty())
      continue;
    // CUPS typesets the picture under the options that keep it whole; BatchConvert names the
    // printable area as its media, by its PWG name when it is a standard size.
    const std::string options = LastJobOptions(shared.printer().cupsd());
    EXPECT_NE(options.find(" print-scaling=auto-fit "), std::string::npos) << options;
    EXPECT_NE(options.find(" orientation-requested=3 "), std::string::npos) << options;
    if (method == kBatch) {
      EXPECT_NE(options.find(" media=" + std::string(sheet.media) + " "), std::string::npos)
          << options;
    }
    ASSERT_EQ(PageCount(output), 1u);
    const std::vector<PageBoxes> boxes = ReadBoxes(output, 1);
    ASSERT_EQ(boxes.size(), 1u);
    // The sheet takes the orientation of the page CUPS made of the picture unless the settings
    // fix it; CUPS makes a portrait page for some media and a landscape one for others.
    const Sheet turned = OrientedFor({sheet.size.height, sheet.size.width}, sheet);
    const Sheet& placedOn =
        std::abs(boxes[0].media.xMax - boxes[0].media.xMin - sheet.size.width) > 0.01 ? turned
                                                                                      : sheet;
    EXPECT_NEAR(boxes[0].media.xMax - boxes[0].media.xMin, placedOn.size.width, 0.01);
    EXPECT_NEAR(boxes[0].media.yMax - boxes[0].media.yMin, placedOn.size.height, 0.01);
    TempDir renders;
    const std::optional<Box> blue = BlueRegion(output, 1, renders);
    ASSERT_TRUE(blue.has_value()) << "no picture on the sheet";
    const double width = blue->xMax - blue->xMin;
    const double height = blue->yMax - blue->yMin;
    const Box area = SlotFor(0, placedOn, Mode::None).area;
    EXPECT_NEAR(width, 2 * height, 3 * kPixel) << "aspect changed, or cut: " << *blue;
    EXPECT_NEAR((blue->xMin + blue->xMax) / 2, (area.xMin + area.xMax) / 2, kPixel) << *blue;
    EXPECT_NEAR((blue->yMin + blue->yMax) / 2, (area.yMin + area.yMax) / 2, kPixel) << *blue;
    // CUPS typeset it for the sheet the settings give, whichever way the sheet then turned.
    const double largest =
        kPicture.width * ExpectedScale(kPicture, SlotFor(0, sheet, Mode::None).area, Mode::None);
    EXPECT_LE(width, largest + kPixel) << *blue;
    if (method == kBatch) {
      // Typeset for the sheet itself: at its own size when that fits, else just fitting.
      EXPECT_NEAR(width, largest, kPixel) << *blue;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, PictureGeometryTest, testing::Values(kBatch, kLaunch),
                         [](const auto& info) { return MethodName(info.param); });

// ---------------------------------------------------------------------------------------------
// Structure: a landscape A4 document whose first page links to the second's heading, with an
// outline entry for it, converted onto portrait sheets with the orientation left open. The
// sheets turn to landscape; the link keeps its destination and stays over its word (its
// rectangle as `qpdf --qdf` writes it), and the outline entry leads to the sheet of the heading
// (read with `qpdf --json`).

std::string LinkedLandscapePdf() {
  const auto stream = [](const std::string& data) {
    return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  return PdfFromObjects({
      "<< /Type /Catalog /Pages 2 0 R /Outlines 7 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Resources << /Font << /F1 5 0 R >> "
      ">> /Contents 6 0 R /Annots [9 0 R] >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] /Resources << /Font << /F1 5 0 R >> "
      ">> /Contents 10 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      stream("BT /F1 20 Tf 50 500 Td (Follow) Tj ET"),
      "<< /Type /Outlines /First 8 0 R /Last 8 0 R /Count 1 >>",
      "<< /Title (Chapter) /Parent 7 0 R /Dest [4 0 R /XYZ 50 530 0] >>",
      "<< /Type /Annot /Subtype /Link /Rect [45 492 120 522] /Border [0 0 0] "
      "/Dest [4 0 R /XYZ 50 530 0] >>",
      stream("BT /F1 20 Tf 50 500 Td (Chapter) Tj ET"),
  });
}

class StructureConversionTest : public GeometryTest, public testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { SetUpPrinter(); }
  static void TearDownTestSuite() { TearDownPrinter(); }
};

TEST_P(StructureConversionTest, LinksAndOutlineFollowTheirPagesOntoTurnedSheets) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(Ready());
  const SharedPrinter& shared = *shared_;
  const std::string input = shared.printer().files().Write("linked.pdf", LinkedLandscapePdf());
  for (const Scaling& scaling : {kScalings[1], kScalings[3]}) {
    SCOPED_TRACE(scaling.name);
    const bool grid = scaling.mode == Mode::Grid;
    const std::string name = std::string("linked-") + MethodName(GetParam()) + "-" + scaling.name;
    const std::string output =
        ConvertOrFail(shared, input, GetParam(), Extra(kSheets[1], scaling), name);
    ASSERT_FALSE(output.empty());
    const std::size_t sheets = grid ? 1 : 2;
    const std::vector<PageBoxes> boxes = ReadBoxes(output, sheets);
    ASSERT_EQ(boxes.size(), sheets);
    for (const PageBoxes& box : boxes) {
      EXPECT_NEAR(box.media.xMax, kA4Landscape.width, 0.01);
      EXPECT_NEAR(box.media.yMax, kA4Landscape.height, 0.01);
    }
    const std::vector<TextPage> words = ReadWords(output);
    ASSERT_EQ(words.size(), sheets);
    ASSERT_TRUE(words[0].words.count("Follow"));
    const Box follow = words[0].words.at("Follow");

    // The outline entry leads to the sheet of the heading.
    const ChildResult outline =
        RunChild("/usr/bin/qpdf", {"--json", "--json-key=outlines", output});
    EXPECT_NE(outline.out.find("\"destpageposfrom1\": " + std::to_string(sheets)),
              std::string::npos)
        << outline.out;
    // One link with its destination, over its word (poppler's boxes run from the top).
    const ChildResult qdf =
        RunChild("/usr/bin/qpdf", {"--qdf", "--object-streams=disable", output, "-"});
    std::smatch link;
    ASSERT_TRUE(std::regex_search(
        qdf.out, link,
        std::regex("/Dest \\[\\s*([0-9]+) 0 R[^\\]]*\\][^>]*/Rect \\[\\s*([-0-9.]+)\\s+([-0-9.]+)"
                   "\\s+([-0-9.]+)\\s+([-0-9.]+)\\s*\\]")))
        << qdf.out.substr(0, 4000);
    const double llx = std::stod(link[2]), lly = std::stod(link[3]);
    const double urx = std::stod(link[4]), ury = std::stod(link[5]);
    const double height = kA4Landscape.height;
    EXPECT_TRUE(llx <= follow.xMin + 0.5 && urx >= follow.xMax - 0.5 &&
                height - ury <= follow.yMin + 0.5 && height - lly >= follow.yMax - 0.5)
        << "link [" << llx << " " << lly << " " << urx << " " << ury << "] not over " << follow;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, StructureConversionTest, testing::Values(kBatch),
                         [](const auto& info) { return MethodName(info.param); });

// PostScript whose pdfmarks make two outline entries, a named destination, a link to a web page
// and a link to the second page: the PDF that the print server makes of it keeps them, and so does
// the driver's placement of its pages on the sheet, alone or two by two.
std::string MarkedUpPostScript() {
  return "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n"
         "[ /Title (Chapter One) /Page 1 /View [/XYZ null null null] /OUT pdfmark\n"
         "[ /Title (Chapter Two) /Page 2 /View [/XYZ null null null] /OUT pdfmark\n"
         "[ /Dest /second /Page 2 /View [/XYZ null null null] /DEST pdfmark\n"
         "%%Page: 1 1\n/Helvetica findfont 24 scalefont setfont\n"
         "72 700 moveto (Web) show 72 600 moveto (Onwards) show\n"
         "[ /Rect [68 692 140 722] /Border [0 0 0] /Action << /Subtype /URI "
         "/URI (https://example.org/marks) >> /Subtype /Link /ANN pdfmark\n"
         "[ /Rect [68 592 190 622] /Border [0 0 0] /Page 2 /View [/XYZ null null null] "
         "/Subtype /Link /ANN pdfmark\n"
         "showpage\n"
         "%%Page: 2 2\n/Helvetica findfont 24 scalefont setfont\n"
         "72 700 moveto (Second) show\nshowpage\n%%EOF\n";
}

class PostScriptMarksTest : public GeometryTest, public testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { SetUpPrinter(); }
  static void TearDownTestSuite() { TearDownPrinter(); }
};

TEST_P(PostScriptMarksTest, TheOutlineDestinationsAndLinksAreKept) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  ASSERT_TRUE(Ready());
  const SharedPrinter& shared = *shared_;
  const std::string input = shared.printer().files().Write("marked.ps", MarkedUpPostScript());
  for (const Scaling& scaling : {kScalings[0], kScalings[1], kScalings[3]}) {
    SCOPED_TRACE(scaling.name);
    const bool grid = scaling.mode == Mode::Grid;
    const std::string name = std::string("marked-") + MethodName(GetParam()) + "-" + scaling.name;
    const std::string output =
        ConvertOrFail(shared, input, GetParam(), Extra(kSheets[0], scaling), name);
    ASSERT_FALSE(output.empty());
    ASSERT_EQ(PageCount(output), grid ? 1u : 2u);

    // Both outline entries, each leading to the sheet of its page.
    const ChildResult outline =
        RunChild("/usr/bin/qpdf", {"--json", "--json-key=outlines", output});
    for (const auto& [title, sheet] : {std::pair{"Chapter One", 1}, std::pair{"Chapter Two", 2}}) {
      const std::regex entry("\"destpageposfrom1\": " + std::to_string(grid ? 1 : sheet) +
                             ",[^}]*\"title\": \"" + title + "\"");
      EXPECT_TRUE(std::regex_search(outline.out, entry)) << title << "\n" << outline.out;
    }
    // The named destination, the web link and the link to the second page.
    const std::string qdf =
        RunChild("/usr/bin/qpdf", {"--qdf", "--object-streams=disable", output, "-"}).out;
    const std::size_t dests = qdf.find("/Dests");
    EXPECT_TRUE(dests != std::string::npos && qdf.find("(second)", dests) != std::string::npos)
        << "the named destination is gone";
    EXPECT_NE(qdf.find("(https://example.org/marks)"), std::string::npos) << "the web link is gone";
    std::size_t links = 0;
    for (std::size_t at = 0; (at = qdf.find("/Subtype /Link", at)) != std::string::npos; ++at)
      ++links;
    EXPECT_EQ(links, 2u) << qdf.substr(0, 4000);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, PostScriptMarksTest, testing::Values(kBatch, kLaunch),
                         [](const auto& info) { return MethodName(info.param); });

}  // namespace
}  // namespace quillet_test
