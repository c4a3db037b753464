// The page layout on real PDFs: inputs are made with libqpdf, outputs are read back with libqpdf,
// checked with qpdf's own checker, and rendered and inspected with poppler's tools.
#include "layout/pdf_layout.h"

#include <gtest/gtest.h>

#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFJob.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/named_case.h"

namespace {

using quillet_test::PrintTo;

using quillet_printer::LayOutPdf;
using quillet_printer::LayoutResult;
using quillet_printer::LayoutSettings;
using quillet_test::RunChild;
using quillet_test::TempDir;

// The layout settings give paper in tenths of a millimetre. An inch is 254 of these and 72 points,
// so a size becomes points by x 72 / 254: 2100 gives 595.2756.
constexpr double kA4Width = 2100 * 72.0 / 254;   // 595.2756 pt
constexpr double kA4Height = 2970 * 72.0 / 254;  // 841.8898 pt

// Parts from 0 to 1, as PDF's `rg` operator takes them; Picture::OfColor multiplies them by 255 to
// compare with pixels.
struct Color {
  double r = 0, g = 0, b = 0;
};

// One page of a generated source PDF: its boxes, its rotation and what it draws.
struct SourcePage {
  // In points unless `userUnit` says otherwise. The media box starts at 0, 0 and MakePdf's fill
  // relies on that.
  double width = 300;
  double height = 200;
  // Written without being brought into range, so values such as -90 and 450 reach the layout as
  // they are.
  std::optional<int> rotate;                  // /Rotate as written
  std::optional<std::array<double, 4>> crop;  // /CropBox as written
  std::optional<double> userUnit;
  Color fill{};  // fills the whole media box
  // Also governs the line of text: with false and no marker the page draws nothing, so whatever
  // ink a test finds comes from elsewhere, such as an annotation.
  bool fill_page = true;
  bool marker = false;  // a red 40 x 40 square 10 pt inside the visible box's lower-left corner
};

// Lower-left and upper-right corners in points with y upwards, the way PDF gives its boxes, so
// measured and expected places can be compared directly.
struct Rect {
  double llx = 0, lly = 0, urx = 0, ury = 0;
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "[" << r.llx << " " << r.lly << " " << r.urx << " " << r.ury << "]";
}

// Keeps four decimals, enough for the tolerance cases: 612.05 is written exactly, and the A4 width
// as 595.2756.
QPDFObjectHandle Numbers(std::initializer_list<double> values) {
  QPDFObjectHandle array = QPDFObjectHandle::newArray();
  for (double v : values) {
    array.appendItem(QPDFObjectHandle::newReal(v, 4));
  }
  return array;
}

std::string Write(QPDF& pdf) {
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // Derives the file's /ID from its contents and not from the time, so writing the same document
  // twice gives the same bytes.
  writer.setDeterministicID(true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// Builds a PDF of `pages`; `adjust` may change the document before it is written.
std::string MakePdf(const std::vector<SourcePage>& pages,
                    const std::function<void(QPDF&)>& adjust = {}) {
  QPDF pdf;
  pdf.emptyPDF();
  // One indirect object shared by the pages; placed directly in their resources it would be
  // written again for each page.
  QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  QPDFPageDocumentHelper helper(pdf);
  for (const SourcePage& page : pages) {
    // Lower-left corner of the part a viewer shows. A crop box may name its corners in either
    // order, hence the minimum, and may reach outside the media box, hence the 0: {350, 300, 50,
    // 100} gives 50, 100, and {-100, -100, 500, 300} gives 0, 0.
    double vx = 0, vy = 0;
    if (page.crop) {
      vx = std::max(0.0, std::min((*page.crop)[0], (*page.crop)[2]));
      vy = std::max(0.0, std::min((*page.crop)[1], (*page.crop)[3]));
    }
    std::ostringstream content;
    if (page.fill_page) {
      content << page.fill.r << " " << page.fill.g << " " << page.fill.b << " rg 0 0 " << page.width
              << " " << page.height << " re f\n";
      // White text inside the fill. It makes a hole in the ink but does not move its outer edges,
      // which are what Picture::Bounds measures.
      content << "BT /F1 10 Tf 1 1 1 rg " << vx + 60 << " " << vy + 20 << " Td (Quillet) Tj ET\n";
    }
    if (page.marker) {
      // Drawn after the fill so that it lies on top. It sits near one corner, so a page turned the
      // wrong way shows it in the wrong place even where the page's outline is the same.
      content << "1 0 0 rg " << vx + 10 << " " << vy + 10 << " 40 40 re f\n";
    }
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    dict.replaceKey("/MediaBox", Numbers({0, 0, page.width, page.height}));
    if (page.crop) {
      const auto& c = *page.crop;
      dict.replaceKey("/CropBox", Numbers({c[0], c[1], c[2], c[3]}));
    }
    if (page.rotate) {
      dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(*page.rotate));
    }
    if (page.userUnit) {
      dict.replaceKey("/UserUnit", QPDFObjectHandle::newReal(*page.userUnit, 4));
    }
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    resources.replaceKey("/Font", fonts);
    dict.replaceKey("/Resources", resources);
    dict.replaceKey("/Contents", pdf.newStream(content.str()));
    // The false appends the page at the end; true would put it first and turn the order of `pages`
    // around.
    helper.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(dict)), false);
  }
  // Runs when the pages are already in the document, so `adjust` can reach them through
  // getAllPages.
  if (adjust) {
    adjust(pdf);
  }
  return Write(pdf);
}

// Lays out `input`, failing the test when the layout fails.
LayoutResult LayOut(const std::string& input, const LayoutSettings& settings) {
  LayoutResult result;
  std::string error;
  // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns nothing.
  // After a failed layout the caller goes on with whatever `result` holds, and the test is already
  // marked as failed.
  EXPECT_TRUE(LayOutPdf(input, settings, result, error)) << error;
  EXPECT_EQ(error, "");
  return result;
}

// The MediaBox of every page of `pdf`.
std::vector<Rect> MediaBoxes(const std::string& pdf) {
  QPDF doc;
  // The document reads from `pdf` in place, so the string has to outlive `doc`; here it belongs to
  // the caller. Reading the file again also gives a page count that does not depend on what
  // LayoutResult reports.
  doc.processMemoryFile("output", pdf.data(), pdf.size());
  std::vector<Rect> boxes;
  for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(doc).getAllPages()) {
    auto r = page.getMediaBox().getArrayAsRectangle();
    boxes.push_back({r.llx, r.lly, r.urx, r.ury});
  }
  return boxes;
}

// An RGB picture of one sheet at 72 dpi: one pixel per point.
struct Picture {
  int width = 0, height = 0;
  // Three bytes to a pixel, rows from the top down, as a binary PPM stores them.
  std::string rgb;

  // The rectangle, in PDF points with y upwards, holding every pixel that `match` accepts.
  std::optional<Rect> Bounds(const std::function<bool(int, int, int)>& match) const {
    // Starts inside out, so the first matching pixel sets all four limits. `maxX` still being -1
    // afterwards means that nothing matched.
    int minX = width, minY = height, maxX = -1, maxY = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Plain char may be signed, and then a bright value such as 255 would read as -1 and count
        // as dark.
        const auto* p = reinterpret_cast<const unsigned char*>(&rgb[(y * width + x) * 3]);
        if (match(p[0], p[1], p[2])) {
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
        }
      }
    }
    if (maxX < 0) {
      return std::nullopt;
    }
    // Pixels are counted from the top and PDF points from the bottom, so y is flipped; the + 1 and
    // - 1 take in the whole of the last pixel. In a picture 792 high, matching rows 296 to 495
    // give a lower edge of 792 - 495 - 1 = 296 and an upper edge of 792 - 296 = 496.
    return Rect{double(minX), double(height - maxY - 1), double(maxX + 1), double(height - minY)};
  }
  std::optional<Rect> Inked() const {
    // One channel below 200 is enough, so a bright colour such as pure red counts as ink while
    // white paper and faint edge pixels do not. A page filled with a very pale colour would be
    // missed.
    return Bounds([](int r, int g, int b) { return r < 200 || g < 200 || b < 200; });
  }
  std::optional<Rect> OfColor(Color c) const {
    // Allows 40 of 255 in each channel for blending at the edges. Any two colours of kColors are
    // at least 127 apart in some channel, so no pixel can match two of them.
    return Bounds([c](int r, int g, int b) {
      return std::abs(r - c.r * 255) < 40 && std::abs(g - c.g * 255) < 40 &&
             std::abs(b - c.b * 255) < 40;
    });
  }
};

// Renders page `page` (from 1) of `pdf` with pdftoppm at 72 dpi, showing its crop box as viewers
// do.
Picture Render(const std::string& pdf, int page) {
  TempDir dir;
  const std::string file = dir.Write("in.pdf", pdf);
  const std::string prefix = dir.path() + "/sheet";
  // With -singlefile the picture is called exactly `prefix` plus ".ppm"; without it pdftoppm would
  // add a page number to the name and the open below would miss the file. At 72 dpi a pixel is a
  // point.
  auto run =
      RunChild("/usr/bin/pdftoppm", {"-r", "72", "-cropbox", "-f", std::to_string(page), "-l",
                                     std::to_string(page), "-singlefile", file, prefix});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::ifstream in(prefix + ".ppm", std::ios::binary);
  std::string magic;
  int maxValue = 0;
  Picture picture;
  in >> magic >> picture.width >> picture.height >> maxValue;
  // Skips the single whitespace byte that ends the PPM header. Left in place, it would be read as
  // the first sample and shift all colours by one channel.
  in.get();
  EXPECT_EQ(magic, "P6");
  // Widened before multiplying, so the product is not computed as an int.
  picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
  in.read(picture.rgb.data(), static_cast<std::streamsize>(picture.rgb.size()));
  // Catches a picture that is missing or cut short. With no file the width and height stay 0, and
  // a later Bounds finds nothing instead of reading past the data.
  EXPECT_TRUE(in) << "no picture of page " << page;
  return picture;
}

// Checks that `actual` is `expected` to within a pixel of anti-aliasing.
void ExpectRect(const std::optional<Rect>& actual, const Rect& expected, const std::string& what) {
  // The assertion also guards the lines below, since reading an empty optional is undefined. It
  // ends this function alone; the calling test goes on to its next check.
  ASSERT_TRUE(actual.has_value()) << what << ": nothing drawn";
  // In points, which here are pixels. Many expected edges fall between two pixels (13.5 and 103.5,
  // for instance), so an exact comparison could not hold.
  constexpr double kTolerance = 1.5;
  EXPECT_NEAR(actual->llx, expected.llx, kTolerance) << what << " " << *actual;
  EXPECT_NEAR(actual->lly, expected.lly, kTolerance) << what << " " << *actual;
  EXPECT_NEAR(actual->urx, expected.urx, kTolerance) << what << " " << *actual;
  EXPECT_NEAR(actual->ury, expected.ury, kTolerance) << what << " " << *actual;
}

// qpdf's own structural check of a whole file (what `qpdf --check` runs).
void ExpectQpdfCheckPasses(const std::string& pdf) {
  TempDir dir;
  const std::string file = dir.Write("check.pdf", pdf);
  std::string output;
  auto logger = QPDFLogger::create();
  Pl_String sink("check", nullptr, output);
  // The logger wants shared ownership, but `sink` lives on the stack, so the deleter does nothing;
  // the usual one would try to free a local variable. The same holds for the two lines below.
  logger->setInfo(std::shared_ptr<Pipeline>(&sink, [](Pipeline*) {}));
  logger->setWarn(std::shared_ptr<Pipeline>(&sink, [](Pipeline*) {}));
  logger->setError(std::shared_ptr<Pipeline>(&sink, [](Pipeline*) {}));
  QPDFJob job;
  // Set before the job is started, so that its messages land in `output` and can be shown when a
  // check fails.
  job.setLogger(logger);
  // Shaped like a main function's argument list: the program's name first and a null pointer at
  // the end, which is how initializeFromArgv finds out where it stops.
  const char* argv[] = {"qpdf", "--check", file.c_str(), nullptr};
  job.initializeFromArgv(argv);
  job.run();
  EXPECT_EQ(job.getExitCode(), 0) << output;
  EXPECT_FALSE(job.hasWarnings()) << output;
  // Also asks for the closing sentence, which shows that the check got through the whole file.
  EXPECT_NE(output.find("No syntax or stream encoding errors found"), std::string::npos) << output;
}

// ---------------------------------------------------------------------------------------------
// Sheet size: paper code, size and orientation.

struct SheetCase {
  // One paper setting and the sheet it must give, sizes in tenths of a millimetre going in and
  // points coming out. As the cases show, code 1 is Letter whatever the size says, 256 takes the
  // given size, and 9 falls back to Letter; orientation 1 is portrait, 2 landscape, and 0 and 3
  // leave the paper as given.
  const char* name;
  std::int32_t code, width, height, orientation;
  double expectWidth, expectHeight;
};

class SheetSizeTest : public testing::TestWithParam<SheetCase> {};

TEST_P(SheetSizeTest, MediaBoxIsThePaperInTheOrientation) {
  const SheetCase& c = GetParam();
  LayoutSettings settings;
  settings.paperCode = c.code;
  settings.paperWidth = c.width;
  settings.paperHeight = c.height;
  settings.orientation = c.orientation;
  // Square pages, which suit either orientation: the sheet stays as the paper gives it.
  SourcePage square;
  square.width = square.height = 100;
  const LayoutResult result = LayOut(MakePdf({square, square}), settings);
  ASSERT_EQ(result.pages, 2);
  const std::vector<Rect> boxes = MediaBoxes(result.pdf);
  ASSERT_EQ(boxes.size(), 2u);
  for (const Rect& box : boxes) {
    EXPECT_NEAR(box.llx, 0, 0.01);
    EXPECT_NEAR(box.lly, 0, 0.01);
    EXPECT_NEAR(box.urx, c.expectWidth, 0.01);
    EXPECT_NEAR(box.ury, c.expectHeight, 0.01);
  }
}

// A side of a custom paper that is not positive is replaced on its own, by Letter's: 2100 x 0
// gives 595.28 x 792, and -1 x 1000 gives 612 x 283.46. Orientation swaps the two sides where
// needed and never stretches them, so 2970 x 2100 made portrait is A4 upright, and made landscape
// it stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Papers, SheetSizeTest,
    testing::Values(SheetCase{"Letter", 1, 2159, 2794, 0, 612, 792},
                    SheetCase{"LetterIgnoresSize", 1, 2100, 2970, 0, 612, 792},
                    SheetCase{"LetterPortrait", 1, 2159, 2794, 1, 612, 792},
                    SheetCase{"LetterLandscape", 1, 2159, 2794, 2, 792, 612},
                    SheetCase{"CustomA4", 256, 2100, 2970, 0, kA4Width, kA4Height},
                    SheetCase{"CustomA4Landscape", 256, 2100, 2970, 2, kA4Height, kA4Width},
                    SheetCase{"CustomWideAsGiven", 256, 2970, 2100, 0, kA4Height, kA4Width},
                    SheetCase{"CustomWideMadePortrait", 256, 2970, 2100, 1, kA4Width, kA4Height},
                    SheetCase{"CustomWideStaysLandscape", 256, 2970, 2100, 2, kA4Height, kA4Width},
                    SheetCase{"CustomZeroSizeIsLetter", 256, 0, 0, 0, 612, 792},
                    SheetCase{"CustomWidthOnly", 256, 2100, 0, 0, kA4Width, 792},
                    SheetCase{"CustomNegativeWidth", 256, -1, 1000, 0, 612, 1000 * 72.0 / 254},
                    SheetCase{"OtherCodeIsLetter", 9, 2100, 2970, 0, 612, 792},
                    SheetCase{"OtherOrientationLeavesIt", 256, 2970, 2100, 3, kA4Height, kA4Width},
                    SheetCase{"SquareInEitherOrientation", 256, 1000, 1000, 2, 1000 * 72.0 / 254,
                              1000 * 72.0 / 254}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Number of sheets.

struct SheetCountCase {
  const char* name;
  std::int32_t scaleOption, rows, columns;
  int sourcePages, expectSheets;
};

class SheetCountTest : public testing::TestWithParam<SheetCountCase> {};

TEST_P(SheetCountTest, SheetsHoldRowsTimesColumnsPages) {
  const SheetCountCase& c = GetParam();
  LayoutSettings settings;
  settings.scaleOption = c.scaleOption;
  settings.rows = c.rows;
  settings.columns = c.columns;
  const LayoutResult result =
      LayOut(MakePdf(std::vector<SourcePage>(static_cast<std::size_t>(c.sourcePages))), settings);
  EXPECT_EQ(result.pages, c.expectSheets);
  // Counts the pages in the written file as well, so a wrong file cannot hide behind a right
  // number in `result.pages`.
  EXPECT_EQ(MediaBoxes(result.pdf).size(), static_cast<std::size_t>(c.expectSheets));
}

// Sheets are pages divided by cells, rounded up: seven pages on 2 x 3 cells need two sheets, six
// need one. Zero or negative rows and columns count as 1, so 0 x 2 holds two pages and three pages
// take two sheets. Rows and columns matter with option 3 alone. The huge grid has over a thousand
// million cells and must still come out as one sheet for five pages.
INSTANTIATE_TEST_SUITE_P(Grids, SheetCountTest,
                         testing::Values(SheetCountCase{"NoneOnePerSheet", 0, 2, 3, 3, 3},
                                         SheetCountCase{"GridOneByOne", 3, 1, 1, 3, 3},
                                         SheetCountCase{"TwoByThreeSevenPages", 3, 2, 3, 7, 2},
                                         SheetCountCase{"TwoByThreeSixPages", 3, 2, 3, 6, 1},
                                         SheetCountCase{"RowsZeroMeansOne", 3, 0, 2, 3, 2},
                                         SheetCountCase{"NegativeMeansOne", 3, -5, -5, 2, 2},
                                         SheetCountCase{"RowsAndColumnsIgnoredWithoutGrid", 1, 2, 3,
                                                        4, 4},
                                         SheetCountCase{"HugeGridOneSheet", 3, 32767, 32767, 5, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Where a page lands: rendered and measured, one pixel per point, on Letter (612 x 792).

struct PlacementCase {
  const char* name;
  LayoutSettings settings;
  SourcePage page;
  Rect expect;  // the inked region of the first sheet
};

// The sheet is held portrait, as a host that fixes the orientation holds it, so that these
// cases measure the scaling alone (with the orientation open, a wide page turns its sheet).
LayoutSettings Scaled(std::int32_t option, std::int32_t percentage = 100) {
  // As used in these tests, option 0 keeps the size and shrinks just what is too large, 1 fits the
  // page to a paper, 2 applies the percentage and 3 makes a grid; UnknownOptionIsNone shows that 7
  // acts like 0.
  LayoutSettings s;
  s.orientation = 1;
  s.scaleOption = option;
  s.scalePercentage = percentage;
  return s;
}

// Works on a copy and returns it, so the helpers can be nested. Each value applies to both
// opposite sides: 254 takes 72 pt from the left and 72 from the right, leaving 612 - 144 = 468 of
// a Letter sheet's width.
LayoutSettings WithMargins(LayoutSettings s, std::int32_t horizontal, std::int32_t vertical) {
  s.marginHorizontal = horizontal;
  s.marginVertical = vertical;
  return s;
}

// The paper to fit to is separate from the paper of the sheet, which stays Letter here. FitTo(256,
// 2100, 2970) scales a page to A4's width and centres it, so it reaches 8.36 - 0 points in from
// the left edge and just as far from the right.
LayoutSettings FitTo(std::int32_t code, std::int32_t width, std::int32_t height) {
  LayoutSettings s = Scaled(1);
  s.fitPaperCode = code;
  s.fitPaperWidth = width;
  s.fitPaperHeight = height;
  return s;
}

// Rows come first: Grid(1, 2) sets two pages side by side, Grid(2, 1) one above the other.
LayoutSettings Grid(std::int32_t rows, std::int32_t columns) {
  LayoutSettings s = Scaled(3);
  s.rows = rows;
  s.columns = columns;
  return s;
}

// Has to be the outer call, as in Landscape(Scaled(0)), because Scaled sets the orientation to
// portrait and would undo it.
LayoutSettings Landscape(LayoutSettings s) {
  s.orientation = 2;
  return s;
}

SourcePage Page(double width, double height) {
  SourcePage p;
  p.width = width;
  p.height = height;
  return p;
}

class PlacementTest : public testing::TestWithParam<PlacementCase> {};

// MakePdf fills the page with black from edge to edge, so the extent of the ink on the sheet is
// the extent of the page after scaling, centring and clipping.
TEST_P(PlacementTest, PageLandsWhereTheSettingsSay) {
  const PlacementCase& c = GetParam();
  const LayoutResult result = LayOut(MakePdf({c.page}), c.settings);
  ASSERT_EQ(result.pages, 1);
  ExpectRect(Render(result.pdf, 1).Inked(), c.expect, c.name);
}

// 1 inch margins left and right (72 pt), half an inch top and bottom (36 pt).
INSTANTIATE_TEST_SUITE_P(
    Scaling, PlacementTest,
    testing::Values(
        PlacementCase{"NoneCentred", Scaled(0), Page(300, 200), {156, 296, 456, 496}},
        PlacementCase{"NoneExactFitStaysWhole", Scaled(0), Page(612, 792), {0, 0, 612, 792}},
        // Too large: shrunk by 612 / 800 rather than cut, and centred.
        PlacementCase{"NoneShrunkToSheet", Scaled(0), Page(800, 1000), {0, 13.5, 612, 778.5}},
        // Landscape A4 on portrait Letter: shrunk by 612 / 841.89 to the sheet's width.
        PlacementCase{"NoneWideShrunkToWidth",
                      Scaled(0),
                      Page(kA4Height, kA4Width),
                      {0, 179.64, 612, 612.36}},
        // Within 468 x 720: shrunk by 468 / 800.
        PlacementCase{"NoneShrunkInsideMargins",
                      WithMargins(Scaled(0), 254, 127),
                      Page(800, 1000),
                      {72, 103.5, 540, 688.5}},
        PlacementCase{
            "NoneLandscapeSheet", Landscape(Scaled(0)), Page(300, 200), {246, 206, 546, 406}},
        PlacementCase{"UnknownOptionIsNone", Scaled(7), Page(300, 200), {156, 296, 456, 496}},
        PlacementCase{"FitUp", FitTo(1, 0, 0), Page(300, 200), {0, 192, 612, 600}},
        PlacementCase{"FitDown", FitTo(1, 0, 0), Page(1224, 1584), {0, 0, 612, 792}},
        PlacementCase{"FitInsideMargins",
                      WithMargins(FitTo(1, 0, 0), 254, 127),
                      Page(300, 200),
                      {72, 240, 540, 552}},
        // Scale 595.2756 / 300: the A4 width on a Letter sheet.
        PlacementCase{"FitToOtherPaper",
                      FitTo(256, 2100, 2970),
                      Page(300, 200),
                      {8.36, 197.57, 603.64, 594.43}},
        // The fit paper is turned like the sheet: 792 x 612, so the scale is 792 / 300.
        PlacementCase{"FitLandscape", Landscape(FitTo(1, 0, 0)), Page(300, 200), {0, 42, 792, 570}},
        PlacementCase{"Percent50", Scaled(2, 50), Page(300, 200), {231, 346, 381, 446}},
        PlacementCase{"Percent150", Scaled(2, 150), Page(300, 200), {81, 246, 531, 546}},
        PlacementCase{"PercentZeroIs100", Scaled(2, 0), Page(300, 200), {156, 296, 456, 496}},
        PlacementCase{"PercentNegativeIs100", Scaled(2, -20), Page(300, 200), {156, 296, 456, 496}},
        PlacementCase{"PercentClippedToMargins",
                      WithMargins(Scaled(2, 400), 254, 127),
                      Page(300, 200),
                      {72, 36, 540, 756}},
        // A 2 x 2 grid: cells of 306 x 396; the page, scaled by 1.02, sits in the top-left one.
        PlacementCase{"GridFirstCell", Grid(2, 2), Page(300, 200), {0, 492, 306, 696}},
        PlacementCase{"GridOneByOneFits", Grid(1, 1), Page(300, 200), {0, 192, 612, 600}},
        PlacementCase{"GridInsideMargins",
                      WithMargins(Grid(1, 2), 254, 127),
                      Page(100, 100),
                      {72, 279, 306, 513}},
        // With the orientation left open a wide page goes on the sheet turned (792 x 612), and
        // a 16:9 slide too large for it fills its width.
        PlacementCase{"OpenOrientationWidePageTurnsTheSheet",
                      LayoutSettings{},
                      Page(300, 200),
                      {246, 206, 546, 406}},
        PlacementCase{"OpenOrientationSlideFillsTheTurnedSheet",
                      LayoutSettings{},
                      Page(960, 540),
                      {0, 83.25, 792, 528.75}},
        // Margins wider than the sheet leave a 1 pt wide column in the middle.
        PlacementCase{"HugeMarginsLeaveOnePoint",
                      WithMargins(Scaled(2, 100), 30000, 0),
                      Page(800, 1000),
                      {305.5, 0, 306.5, 792}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each page of a document of mixed sizes is judged on its own: the small one stays at 100 %.
TEST(PlacementTest, MixedSizesAreEachShrunkOnlyWhenTheyDoNotFit) {
  SourcePage small = Page(300, 200);
  small.fill = {0, 0.8, 0};
  SourcePage large = Page(1224, 1224);  // shrunk by half
  large.fill = {0, 0, 1};
  const LayoutResult result = LayOut(MakePdf({large, small, large}), Scaled(0));
  ASSERT_EQ(result.pages, 3);
  // The large page is 1224 x 1224, so half size makes it 612 x 612: it fills the width and leaves
  // (792 - 612) / 2 = 90 above and below. The small page between two large ones shows that no
  // scale is carried over from one page to the next.
  ExpectRect(Render(result.pdf, 1).OfColor(large.fill), {0, 90, 612, 702}, "large page");
  ExpectRect(Render(result.pdf, 2).OfColor(small.fill), {156, 296, 456, 496}, "small page");
  ExpectRect(Render(result.pdf, 3).OfColor(large.fill), {0, 90, 612, 702}, "large again");
}

// ---------------------------------------------------------------------------------------------
// Grids: pages fill the cells in reading order, on as many sheets as needed.

constexpr std::array<Color, 7> kColors = {
    {{0, 0, 0}, {0, 0.8, 0}, {0, 0, 1}, {1, 0.8, 0}, {0, 0.8, 1}, {1, 0, 1}, {0.5, 0.5, 0.5}}};

TEST(GridLayoutTest, TwoByThreeFillsRowsLeftToRightThenTopToBottom) {
  std::vector<SourcePage> pages;
  for (const Color& color : kColors) {
    SourcePage page = Page(100, 100);
    page.fill = color;
    pages.push_back(page);
  }
  const LayoutResult result = LayOut(MakePdf(pages), Grid(2, 3));
  ASSERT_EQ(result.pages, 2);
  // Cells of 204 x 396; a 100 pt square page scaled by 2.04 fills its cell's width.
  const Picture first = Render(result.pdf, 1);
  for (int i = 0; i < 6; ++i) {
    const int row = i / 3, column = i % 3;
    // Upper edge of page `i`, measured from the bottom of the sheet. A cell is 396 high and the
    // scaled page 204, which leaves (396 - 204) / 2 = 96 above it. For i = 4, row 1 and column 1,
    // the top is 792 - 396 - 96 = 300 and the page covers 204, 96 to 408, 300.
    const double top = 792 - row * 396 - 96;
    ExpectRect(first.OfColor(kColors[i]), {column * 204.0, top - 204, column * 204.0 + 204, top},
               "page " + std::to_string(i + 1));
  }
  const Picture second = Render(result.pdf, 2);
  ExpectRect(second.OfColor(kColors[6]), {0, 492, 204, 696}, "page 7");
  // Measures all ink on the second sheet, so a page of the first sheet drawn here again would make
  // the box too large.
  ExpectRect(second.Inked(), {0, 492, 204, 696}, "only page 7");
}

TEST(GridLayoutTest, MixedPageShapesEachFitTheirCell) {
  SourcePage tall = Page(100, 300);
  tall.fill = kColors[1];
  SourcePage wide = Page(300, 100);
  wide.fill = kColors[2];
  const LayoutResult result = LayOut(MakePdf({tall, wide}), Landscape(Grid(1, 2)));
  ASSERT_EQ(result.pages, 1);
  // Landscape Letter: cells of 396 x 612.
  const Picture sheet = Render(result.pdf, 1);
  // The tall page is limited by its height: 612 / 300 = 2.04 makes it 204 x 612, centred in the
  // left cell with (396 - 204) / 2 = 96 on each side. The wide one is limited by its width: 396 /
  // 300 = 1.32 makes it 396 x 132, centred with 240 below and above.
  ExpectRect(sheet.OfColor(kColors[1]), {96, 0, 300, 612}, "tall page");
  ExpectRect(sheet.OfColor(kColors[2]), {396, 240, 792, 372}, "wide page");
}

// ---------------------------------------------------------------------------------------------
// The source page as a viewer shows it: rotation, crop box, user unit.

struct ViewCase {
  const char* name;
  SourcePage page;
  Rect expect;  // inked region on a Letter sheet at 100 %
  std::function<void(QPDF&)> adjust;
};

// `width` and `height` are the page before it is turned. The marker is always drawn, because
// SourceViewTest measures it in both the source and the sheet.
SourcePage Rotated(int degrees, double width = 300, double height = 200) {
  SourcePage p = Page(width, height);
  p.rotate = degrees;
  p.marker = true;
  return p;
}

// Overloaded below: this one makes a fresh page with a marker, the other adds a crop box to a page
// it is given and leaves the marker alone.
SourcePage Cropped(std::array<double, 4> crop, double width = 400, double height = 400) {
  SourcePage p = Page(width, height);
  p.crop = crop;
  p.marker = true;
  return p;
}

class SourceViewTest : public testing::TestWithParam<ViewCase> {};

// The sheet shows the page as poppler shows the source: same extent, marker in the same place.
TEST_P(SourceViewTest, SheetShowsThePageAsAViewerDoes) {
  const ViewCase& c = GetParam();
  const std::string source = MakePdf({c.page}, c.adjust);
  const LayoutResult result = LayOut(source, Scaled(0));
  ASSERT_EQ(result.pages, 1);
  const Picture sheet = Render(result.pdf, 1);
  ExpectRect(sheet.Inked(), c.expect, "page");

  // The source is rendered too, so poppler's own view of it is the reference and the expected
  // marker need not be worked out for each rotation.
  const Picture original = Render(source, 1);
  const std::optional<Rect> shown = original.Inked();
  const std::optional<Rect> marker = original.OfColor({1, 0, 0});
  // Both are read below, so the test stops here if either is missing.
  ASSERT_TRUE(shown && marker);
  // Compares sizes and not places, since the source has its page at the picture's corner and the
  // sheet has it in the middle. This also ties the box written in the case to what poppler shows.
  EXPECT_NEAR(shown->urx - shown->llx, c.expect.urx - c.expect.llx, 1.5);
  EXPECT_NEAR(shown->ury - shown->lly, c.expect.ury - c.expect.lly, 1.5);
  // Moves the marker from its place on the source page to the same place on the sheet. In the
  // Upright case it lies at 10 to 50 on a page shown from 0, 0, and the page starts at 156, 296,
  // so it is expected from 166, 306 to 206, 346.
  const Rect expectMarker{
      marker->llx - shown->llx + c.expect.llx, marker->lly - shown->lly + c.expect.lly,
      marker->urx - shown->llx + c.expect.llx, marker->ury - shown->lly + c.expect.lly};
  ExpectRect(sheet.OfColor({1, 0, 0}), expectMarker, "marker");
}

void TrimInsideCrop(QPDF& pdf) {
  // A trim box of 200 x 100 inside the 300 x 200 crop box. The expected extent stays 300 x 200, so
  // a layout that went by the trim box would come out too small.
  QPDFPageDocumentHelper(pdf).getAllPages()[0].getObjectHandle().replaceKey(
      "/TrimBox", Numbers({100, 150, 300, 250}));
}

void RotateInPageTree(QPDF& pdf) {
  // Set on the page tree's root. It takes effect only for pages without a /Rotate of their own, so
  // it is used with a page whose `rotate` is empty.
  pdf.getRoot().getKey("/Pages").replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
}

// A quarter turn swaps the sides, so 300 x 200 becomes 200 x 300 with (612 - 200) / 2 = 206 and
// (792 - 300) / 2 = 246 around it. Angles count modulo 360: -90 is 270 and 450 is 90. A crop box
// that reaches beyond the media box is cut to it: {-100, -100, 500, 300} on a page of 400 x 400
// leaves 400 x 300, hence 106 and 246.
INSTANTIATE_TEST_SUITE_P(
    Views, SourceViewTest,
    testing::Values(
        ViewCase{"Upright", Rotated(0), {156, 296, 456, 496}, {}},
        ViewCase{"Rotate90", Rotated(90), {206, 246, 406, 546}, {}},
        ViewCase{"Rotate180", Rotated(180), {156, 296, 456, 496}, {}},
        ViewCase{"Rotate270", Rotated(270), {206, 246, 406, 546}, {}},
        ViewCase{"RotateMinus90", Rotated(-90), {206, 246, 406, 546}, {}},
        ViewCase{"Rotate450", Rotated(450), {206, 246, 406, 546}, {}},
        ViewCase{"RotateInherited",
                 [] {
                   // Built from Page and not from Rotated(0), which would write /Rotate 0 on the
                   // page and so hide the inherited value.
                   SourcePage p = Page(300, 200);
                   p.marker = true;
                   return p;
                 }(),
                 {206, 246, 406, 546},
                 RotateInPageTree},
        ViewCase{"CropBox", Cropped({50, 100, 350, 300}), {156, 296, 456, 496}, {}},
        ViewCase{"CropBoxNotTrimBox",
                 Cropped({50, 100, 350, 300}),
                 {156, 296, 456, 496},
                 TrimInsideCrop},
        ViewCase{"CropBoxCorners", Cropped({350, 300, 50, 100}), {156, 296, 456, 496}, {}},
        ViewCase{"CropBoxBeyondMedia", Cropped({-100, -100, 500, 300}), {106, 246, 506, 546}, {}},
        ViewCase{"CropBoxRotated",
                 [] {
                   // The crop box is given in the page's own unturned coordinates: it first leaves
                   // 300 x 200, and the turn then makes that 200 x 300.
                   SourcePage p = Cropped({50, 100, 350, 300});
                   p.rotate = 90;
                   return p;
                 }(),
                 {206, 246, 406, 546},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceViewTest, UserUnitScalesThePage) {
  SourcePage page = Page(150, 100);
  // A unit of 2 makes each number of the page count for two points, so 150 x 100 is shown as 300 x
  // 200 and lands where a plain page of that size does.
  page.userUnit = 2;
  const LayoutResult result = LayOut(MakePdf({page}), Scaled(0));
  ExpectRect(Render(result.pdf, 1).Inked(), {156, 296, 456, 496}, "page");
}

// Annotations stay annotations, with their flags, moved with their page: a viewer shows both
// where the page put them, a printer prints the one marked for printing.
TEST(SourceViewTest, AnnotationsStayAnnotationsMovedWithThePage) {
  SourcePage blank = Page(300, 200);
  // With no fill and no text the ink found on the sheet can come from the annotations alone.
  blank.fill_page = false;
  const std::string source = MakePdf({blank}, [](QPDF& pdf) {
    auto annotation = [&pdf](int flags, double x) {
      QPDFObjectHandle appearance = pdf.newStream("0 0 0 rg 0 0 50 50 re f");
      appearance.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      appearance.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
      // As large as the /Rect set below, 50 x 50, so a viewer draws the appearance at its own size
      // and the expected box needs no scaling.
      appearance.getDict().replaceKey("/BBox", Numbers({0, 0, 50, 50}));
      QPDFObjectHandle ap = QPDFObjectHandle::newDictionary();
      ap.replaceKey("/N", appearance);
      QPDFObjectHandle annot = QPDFObjectHandle::newDictionary();
      annot.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
      annot.replaceKey("/Subtype", QPDFObjectHandle::newName("/Square"));
      annot.replaceKey("/Rect", Numbers({x, 10, x + 50, 60}));
      annot.replaceKey("/F", QPDFObjectHandle::newInteger(flags));
      annot.replaceKey("/AP", ap);
      return pdf.makeIndirectObject(annot);
    };
    QPDFObjectHandle annots = QPDFObjectHandle::newArray();
    annots.appendItem(annotation(4, 10));   // printed
    annots.appendItem(annotation(0, 200));  // shown on screen only
    QPDFPageDocumentHelper(pdf).getAllPages()[0].getObjectHandle().replaceKey("/Annots", annots);
  });
  const LayoutResult result = LayOut(source, Scaled(0));
  // The 300 x 200 page starts at 156, 296. The first annotation's corner at 10, 10 therefore comes
  // to 166, 306, and the second one's far corner at 250, 60 comes to 406, 356; the box spans both,
  // so losing either makes it smaller.
  ExpectRect(Render(result.pdf, 1).Inked(), {166, 306, 406, 356}, "both annotations");
  QPDF out;
  out.processMemoryFile("out", result.pdf.data(), result.pdf.size());
  QPDFObjectHandle annots =
      QPDFPageDocumentHelper(out).getAllPages()[0].getObjectHandle().getKey("/Annots");
  // Checked first, because the items are read by index below. Their order has to be kept too, as
  // the flags are compared one by one.
  ASSERT_EQ(annots.getArrayNItems(), 2);
  EXPECT_EQ(annots.getArrayItem(0).getKey("/F").getIntValue(), 4);
  EXPECT_EQ(annots.getArrayItem(1).getKey("/F").getIntValue(), 0);
}

// ---------------------------------------------------------------------------------------------
// The output as other tools read it.

struct ValidityCase {
  const char* name;
  LayoutSettings settings;
  int sourcePages;
  int expectPages;
  const char* expectSize;  // pdfinfo's "Page size:" value
};

class OutputValidityTest : public testing::TestWithParam<ValidityCase> {};

TEST_P(OutputValidityTest, PdfinfoAndQpdfAcceptTheOutput) {
  const ValidityCase& c = GetParam();
  std::vector<SourcePage> pages;
  for (int i = 0; i < c.sourcePages; ++i) {
    // Mixes plain and turned pages. All are shown taller than wide, since 300 x 200 turned by 90
    // is 200 x 300, so a sheet with open orientation stays upright and the sizes expected below
    // hold.
    pages.push_back(i % 3 == 1 ? Rotated(90) : Page(200 + i, 300));
  }
  const std::string source = MakePdf(pages, [](QPDF& pdf) {
    QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
    // Kept in the trailer's /Info and not on a page, so it reaches the output only if the layout
    // carries document data over as well as pages.
    info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString("Quarterly figures"));
    pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));
  });
  const LayoutResult result = LayOut(source, c.settings);
  EXPECT_EQ(result.pages, c.expectPages);
  ExpectQpdfCheckPasses(result.pdf);

  TempDir dir;
  const auto run = RunChild("/usr/bin/pdfinfo", {dir.Write("out.pdf", result.pdf)});
  EXPECT_EQ(run.exitStatus, 0);
  // pdfinfo reports damage on its error stream and may still exit with 0, so the stream has to be
  // empty as well.
  EXPECT_EQ(run.err, "");
  // The run of spaces is pdfinfo's own column layout and has to match exactly. The line end keeps
  // an expected 2 from matching 2 followed by more digits.
  EXPECT_NE(run.out.find("Pages:           " + std::to_string(c.expectPages) + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(std::string("Page size:       ") + c.expectSize), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Title:           Quarterly figures\n"), std::string::npos) << run.out;
}

// Unlike Scaled, leaves the orientation at 0 by default, so the sheet may turn with its page.
LayoutSettings Custom(std::int32_t width, std::int32_t height, std::int32_t orientation = 0) {
  LayoutSettings s;
  s.paperCode = 256;
  s.paperWidth = width;
  s.paperHeight = height;
  s.orientation = orientation;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, OutputValidityTest,
    testing::Values(ValidityCase{"LetterDefault", LayoutSettings{}, 3, 3, "612 x 792 pts (letter)"},
                    ValidityCase{"A4", Custom(2100, 2970), 3, 3, "595.276 x 841.89 pts (A4)"},
                    ValidityCase{"CustomSize", Custom(1000, 1500), 2, 2, "283.465 x 425.197 pts"},
                    ValidityCase{"Landscape", Landscape(LayoutSettings{}), 2, 2,
                                 "792 x 612 pts (letter)"},
                    ValidityCase{"Margins", WithMargins(LayoutSettings{}, 200, 300), 2, 2,
                                 "612 x 792 pts (letter)"},
                    ValidityCase{"Fit", FitTo(1, 2159, 2794), 3, 3, "612 x 792 pts (letter)"},
                    ValidityCase{"Percent50", Scaled(2, 50), 3, 3, "612 x 792 pts (letter)"},
                    ValidityCase{"Grid2x3", Grid(2, 3), 7, 2, "612 x 792 pts (letter)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputSizeTest, SharedResourcesAreWrittenOnce) {
  constexpr int kPages = 12;
  // Random bytes hardly compress, so each extra copy of the font would add about 40,000 bytes.
  // Twelve copies would come to 480,000, far beyond the limit checked at the end.
  std::string fontBytes(40000, '\0');
  std::mt19937 random(7);
  for (char& ch : fontBytes) {
    ch = static_cast<char>(random());
  }
  const std::string source = MakePdf(std::vector<SourcePage>(kPages), [&fontBytes](QPDF& pdf) {
    // A font program referenced from every page, as a word processor's output has.
    QPDFObjectHandle file = pdf.newStream(fontBytes);
    file.getDict().replaceKey("/Length1", QPDFObjectHandle::newInteger(int(fontBytes.size())));
    QPDFObjectHandle descriptor = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /FontDescriptor /FontName /Probe /Flags 32 /FontBBox [0 0 1000 1000] "
        "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>"));
    descriptor.replaceKey("/FontFile2", file);
    QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /TrueType /BaseFont /Probe /FirstChar 32 /LastChar 32 "
        "/Widths [250] >>"));
    font.replaceKey("/FontDescriptor", descriptor);
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
      // Adds to the font dictionary that MakePdf gave the page. All pages refer to the same font
      // object, and the layout must keep it shared when it copies their resources.
      page.getObjectHandle().getKey("/Resources").getKey("/Font").replaceKey("/F2", font);
    }
  });
  // Tried with one page to a sheet and with four, as a copy per page and a copy per sheet would be
  // different mistakes.
  for (const LayoutSettings& settings : {Scaled(0), Grid(2, 2)}) {
    const LayoutResult result = LayOut(source, settings);
    QPDF out;
    out.processMemoryFile("output", result.pdf.data(), result.pdf.size());
    int fontPrograms = 0;
    for (QPDFObjectHandle& object : out.getAllObjects()) {
      // The font program is the one stream given a /Length1 here, so that key is enough to find
      // it.
      if (object.isStream() && object.getDict().hasKey("/Length1")) {
        ++fontPrograms;
      }
    }
    EXPECT_EQ(fontPrograms, 1);
    // Leaves 20,000 bytes for the pages, forms and tables, which is less than half of one further
    // copy of the font.
    EXPECT_LT(result.pdf.size(), fontBytes.size() + 20000);
  }
}

TEST(OutputVersionTest, KeepsAtLeastTheSourceVersion) {
  std::string source = MakePdf({{}});
  // Replaces eight bytes with eight, so the offsets in the cross-reference table still hold and
  // the document needs no repair.
  source.replace(0, 8, "%PDF-1.7");
  const LayoutResult result = LayOut(source, LayoutSettings{});
  EXPECT_EQ(result.pdf.substr(0, 8), "%PDF-1.7");
}

// ---------------------------------------------------------------------------------------------
// Inputs that cannot be laid out, and damaged ones that can.

struct BadInputCase {
  const char* name;
  std::function<std::string()> input;
  const char* errorPart;
};

class BadInputTest : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, FailsWithAClearErrorAndNoOutput) {
  const BadInputCase& c = GetParam();
  LayoutResult result;
  // Set beforehand, so the test can see that a refusal clears what an earlier call left behind. A
  // caller that reuses its result must not send an old document.
  result.pdf = "stale";
  result.pages = 9;
  std::string error;
  EXPECT_FALSE(LayOutPdf(c.input(), LayoutSettings{}, result, error));
  EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
  EXPECT_EQ(result.pdf, "");
  EXPECT_EQ(result.pages, 0);
}

// The sentence depends on how far reading gets: bytes without a PDF header are "not a PDF", a
// header with nothing usable after it "cannot be read", and a sound file without pages has "no
// pages". Empty input has a sentence of its own.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    testing::Values(
        BadInputCase{"Empty", [] { return std::string(); }, "empty"},
        BadInputCase{"PlainText", [] { return std::string("Dear reader,\nhello.\n"); },
                     "not a PDF"},
        BadInputCase{"PostScript", [] { return std::string("%!PS-Adobe-3.0\nshowpage\n"); },
                     "not a PDF"},
        BadInputCase{"HeaderOnly", [] { return std::string("%PDF-1.4\n"); }, "cannot be read"},
        BadInputCase{"HeaderThenJunk",
                     [] { return std::string("%PDF-1.4\n") + std::string(5000, 'x'); },
                     "cannot be read"},
        BadInputCase{"NoPages", [] { return MakePdf({}); }, "no pages"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedInputTest, BrokenCrossReferenceIsRecoveredQuietly) {
  std::string source = MakePdf({{}, {}, {}});
  // Point startxref at nothing: readers rebuild the table by scanning the file.
  const auto at = source.rfind("startxref");
  ASSERT_NE(at, std::string::npos);
  // The offset lies far beyond the end of this small file. Everything before the keyword is kept,
  // so the objects themselves can still be found.
  source = source.substr(0, at) + "startxref\n999999\n%%EOF\n";
  // libqpdf prints its warnings unless told otherwise. The capture covers the layout call alone
  // and ends before the checks, so their own messages still show.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LayoutResult result;
  std::string error;
  const bool done = LayOutPdf(source, LayoutSettings{}, result, error);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done) << error;
  EXPECT_EQ(result.pages, 3);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  ExpectQpdfCheckPasses(result.pdf);
}

TEST(DamagedInputTest, HeaderAfterLeadingBytesIsAccepted) {
  // Four bytes in front of the header put each object four bytes later than the table says, and
  // the document must still give its page.
  const std::string source = "\r\n\r\n" + MakePdf({{}});
  LayoutResult result;
  std::string error;
  EXPECT_TRUE(LayOutPdf(source, LayoutSettings{}, result, error)) << error;
  EXPECT_EQ(result.pages, 1);
}

// ---------------------------------------------------------------------------------------------
// Documents that already are what the layout would make go out byte for byte.

struct PassCase {
  const char* name;
  SourcePage page;
  LayoutSettings settings;
  std::function<void(QPDF&)> adjust;
  bool unchanged;
  // PassThroughTest puts the same page into the document twice, so two sheets come out unless a
  // grid joins them.
  int sheets = 2;
};

// A document-level entry in the catalog of `pdf`.
std::function<void(QPDF&)> CatalogEntry(const char* key, const char* value) {
  // Keeps the pointers and not the text; the callers pass string literals, which live as long as
  // the program. `value` is PDF syntax and is parsed when the document is built.
  return [key, value](QPDF& pdf) { pdf.getRoot().replaceKey(key, QPDFObjectHandle::parse(value)); };
}

// An entry of the first page's dictionary.
std::function<void(QPDF&)> PageEntry(const char* key, const char* value) {
  return [key, value](QPDF& pdf) {
    // Changes the first page alone: one page that cannot go out as it came is enough for the whole
    // document to be written again.
    QPDFPageDocumentHelper(pdf).getAllPages()[0].getObjectHandle().replaceKey(
        key, QPDFObjectHandle::parse(value));
  };
}

SourcePage Cropped(SourcePage page, std::array<double, 4> crop) {
  page.crop = crop;
  return page;
}

class PassThroughTest : public testing::TestWithParam<PassCase> {};

TEST_P(PassThroughTest, SheetSizedPagesGoOutAsTheyCame) {
  const PassCase& c = GetParam();
  const std::string source = MakePdf({c.page, c.page}, c.adjust);
  const LayoutResult result = LayOut(source, c.settings);
  EXPECT_EQ(result.unchanged, c.unchanged);
  EXPECT_EQ(result.pages, c.sheets);
  if (c.unchanged) {
    // Byte for byte, which no rewritten document would be likely to meet; the other branch asks
    // for different bytes that still pass qpdf's check.
    EXPECT_EQ(result.pdf, source);
  } else {
    EXPECT_NE(result.pdf, source);
    ExpectQpdfCheckPasses(result.pdf);
  }
}

// Being the right size is not enough. A page 0.05 pt off still passes and one 0.5 pt off does not;
// margins, or fitting to the very same paper, lead to a new document, and so does a page of 792 x
// 612 turned upright by /Rotate. Entries that can carry an action or a script (/OpenAction,
// /Names, /AA) and a non-empty /Annots stop it as well, while /Lang, /Outlines, /PageLabels and an
// empty /Annots do not.
INSTANTIATE_TEST_SUITE_P(
    Documents, PassThroughTest,
    testing::Values(
        PassCase{"LetterOnLetter", Page(612, 792), LayoutSettings{}, {}, true},
        PassCase{"WithinTolerance", Page(612.05, 791.95), LayoutSettings{}, {}, true},
        PassCase{"A4OnA4", Page(595.28, 841.89), Custom(2100, 2970), {}, true},
        PassCase{"LandscapeSheet", Page(792, 612), Landscape(LayoutSettings{}), {}, true},
        PassCase{"HundredPercent", Page(612, 792), Scaled(2, 100), {}, true},
        PassCase{"OneByOneGrid", Page(612, 792), Grid(1, 1), {}, true},
        PassCase{"MetadataAndLanguage", Page(612, 792), LayoutSettings{},
                 CatalogEntry("/Lang", "(en-GB)"), true},
        PassCase{"BeyondTolerance", Page(612.5, 792), LayoutSettings{}, {}, false},
        PassCase{"SmallerPage", Page(300, 200), LayoutSettings{}, {}, false},
        PassCase{"OtherSheet", Page(612, 792), Custom(2100, 2970), {}, false},
        PassCase{"Margins", Page(612, 792), WithMargins(LayoutSettings{}, 100, 0), {}, false},
        PassCase{"Fit", Page(612, 792), FitTo(1, 2159, 2794), {}, false},
        PassCase{"Percent50", Page(612, 792), Scaled(2, 50), {}, false},
        PassCase{"Grid2x1", Page(612, 792), Grid(2, 1), {}, false, 1},
        PassCase{"Rotated", Rotated(90, 792, 612), LayoutSettings{}, {}, false},
        PassCase{"CropBox", Cropped(Page(612, 792), {0, 0, 600, 792}), LayoutSettings{}, {}, false},
        PassCase{"OpenAction", Page(612, 792), LayoutSettings{},
                 CatalogEntry("/OpenAction", "<< /S /JavaScript /JS (app.alert(1)) >>"), false},
        PassCase{"Outlines", Page(612, 792), LayoutSettings{},
                 CatalogEntry("/Outlines", "<< /Type /Outlines /Count 0 >>"), true},
        PassCase{"PageLabels", Page(612, 792), LayoutSettings{},
                 CatalogEntry("/PageLabels", "<< /Nums [0 << /S /r >>] >>"), true},
        PassCase{"NamesMayHoldScripts", Page(612, 792), LayoutSettings{},
                 CatalogEntry("/Names", "<< /Dests << /Names [] >> >>"), false},
        // With the orientation open a landscape page goes on the turned sheet, which it is.
        PassCase{"LandscapePage", Page(792, 612), LayoutSettings{}, {}, true},
        PassCase{"LandscapePageOnFixedPortrait", Page(792, 612), Custom(2159, 2794, 1), {}, false},
        PassCase{"PageAction", Page(612, 792), LayoutSettings{},
                 PageEntry("/AA", "<< /O << /S /JavaScript /JS (1) >> >>"), false},
        PassCase{"Annotation", Page(612, 792), LayoutSettings{},
                 PageEntry("/Annots", "[<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] >>]"),
                 false},
        PassCase{"EmptyAnnotations", Page(612, 792), LayoutSettings{}, PageEntry("/Annots", "[]"),
                 true},
        PassCase{"UserUnit",
                 [] {
                   SourcePage page = Page(612, 792);
                   page.userUnit = 2;
                   return page;
                 }(),
                 LayoutSettings{},
                 {},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PassThroughTest, RepairedDocumentIsWrittenAfresh) {
  std::string source = MakePdf({Page(612, 792)});
  // Misspells the last keyword with as many letters, so a reader has to rebuild the table. The
  // page fits the sheet exactly, so the repair alone is the reason for writing the document again.
  source.replace(source.rfind("startxref"), 9, "startxrex");
  const LayoutResult result = LayOut(source, LayoutSettings{});
  EXPECT_FALSE(result.unchanged);
  ExpectQpdfCheckPasses(result.pdf);
}

TEST(LayOutPdfFileTest, ReadsTheFileAndLeavesAnUnchangedOneWhereItIs) {
  TempDir dir;
  const std::string sheetSized = dir.Write("letter.pdf", MakePdf({Page(612, 792), Page(612, 792)}));
  LayoutResult result;
  std::string error;
  ASSERT_TRUE(quillet_printer::LayOutPdfFile(sheetSized, LayoutSettings{}, result, error)) << error;
  EXPECT_TRUE(result.unchanged);
  EXPECT_EQ(result.pages, 2);
  // Differs from LayOutPdf, which returns the bytes of an unchanged document too: with a file the
  // caller has to look at `unchanged` and use its own file.
  EXPECT_EQ(result.pdf, "");

  const std::string small = MakePdf({Page(300, 200)});
  // Uses `result` again after an unchanged document, so `unchanged` has to be set back and not
  // just left alone.
  ASSERT_TRUE(quillet_printer::LayOutPdfFile(dir.Write("small.pdf", small), LayoutSettings{},
                                             result, error))
      << error;
  EXPECT_FALSE(result.unchanged);
  // Can be compared exactly only because laying out the same input twice gives the same bytes, the
  // file's /ID included.
  EXPECT_EQ(result.pdf, LayOut(small, LayoutSettings{}).pdf);

  EXPECT_FALSE(
      quillet_printer::LayOutPdfFile(dir.path() + "/missing.pdf", LayoutSettings{}, result, error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(quillet_printer::LayOutPdfFile(dir.Write("text.pdf", "plain words\n"),
                                              LayoutSettings{}, result, error));
  EXPECT_NE(error.find("not a PDF"), std::string::npos) << error;
}

// Written to a stream as it is made: the same bytes as the laid-out PDF in memory; nothing for a
// document that goes out unchanged; a stream that cannot take the PDF is a failure.
TEST(LayOutPdfFileTest, WritesTheLaidOutPdfToTheOutputAsItIsMade) {
  TempDir dir;
  const std::string small = MakePdf({Page(300, 200), Page(300, 200)});
  const std::string input = dir.Write("small.pdf", small);
  const std::string outPath = dir.path() + "/out.pdf";
  LayoutResult result;
  std::string error;
  std::FILE* out = std::fopen(outPath.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(quillet_printer::LayOutPdfFileTo(input, LayoutSettings{}, out, result, error))
      << error;
  // Closed before the file is read back, as the stream may still hold the last bytes in its
  // buffer.
  std::fclose(out);
  EXPECT_EQ(result.pdf, "");
  EXPECT_EQ(result.pages, 2);
  std::ifstream written(outPath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(written)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, LayOut(small, LayoutSettings{}).pdf);

  const std::string sheetSized = dir.Write("letter.pdf", MakePdf({Page(612, 792)}));
  // Opening with "wb" empties the file left by the first part, so a position of 0 below means that
  // this call wrote nothing.
  out = std::fopen(outPath.c_str(), "wb");
  ASSERT_TRUE(quillet_printer::LayOutPdfFileTo(sheetSized, LayoutSettings{}, out, result, error))
      << error;
  EXPECT_TRUE(result.unchanged);
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);

  // A Linux device that opens like a file and refuses each write as if the disk were full. A small
  // PDF may fit in the stream's buffer, so the failure has to be brought out before the function
  // returns and not left to fclose. Where the device cannot be opened, this part is skipped.
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full != nullptr) {
    EXPECT_FALSE(quillet_printer::LayOutPdfFileTo(input, LayoutSettings{}, full, result, error));
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    std::fclose(full);
  }
}

TEST(OutputSizeTest, CompressedStreamsAreCopiedAsTheyAre) {
  // Random bytes, compressed: inflating and compressing them again would give other bytes.
  std::mt19937 random(7);
  std::string pixels(64 * 64 * 3, '\0');
  // Keeps the low four bits, so there are just 16 different values and the data does shrink. Bytes
  // that could not be compressed would be stored much alike at any level.
  for (char& byte : pixels)
    byte = static_cast<char>(random() & 0x0f);
  std::string compressed;
  const std::string source = MakePdf({Page(300, 200)}, [&](QPDF& pdf) {
    QPDFObjectHandle image = pdf.newStream(pixels);
    image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(64));
    image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(64));
    image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
    image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    // Compressed at the fastest level, which qpdf's own writing would not reproduce.
    Pl_String sink("compressed", nullptr, compressed);
    Pl_Flate flate("flate", &sink, Pl_Flate::a_deflate);
    flate.setCompressionLevel(1);
    flate.writeString(pixels);
    // The compressor holds data back until it is told to finish; `compressed` is complete only
    // after this line.
    flate.finish();
    image.replaceStreamData(compressed, QPDFObjectHandle::newName("/FlateDecode"),
                            QPDFObjectHandle::newNull());
    QPDFObjectHandle page = QPDFPageDocumentHelper(pdf).getAllPages()[0].getObjectHandle();
    page.getKey("/Resources").replaceKey("/XObject", QPDFObjectHandle::parse("<< >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Im1", image);
  });
  const LayoutResult result = LayOut(source, WithMargins(LayoutSettings{}, 100, 100));
  EXPECT_FALSE(result.unchanged);
  // The fast level's exact bytes have to appear in the output, so inflating the image and
  // compressing it afresh at another level would be noticed.
  EXPECT_NE(result.pdf.find(compressed), std::string::npos);
  ExpectQpdfCheckPasses(result.pdf);
}

// What CUPS makes of a picture: a sheet-sized page drawing a raw RGB image of `side` x `side`
// pixels, written raw as qpdf writes when told not to compress; its pixels in `pixels`.
std::string RawPicturePdf(int side, std::string& pixels) {
  // Three bytes to a pixel, grey to begin with; the loop then colours every other square of a
  // board of 40 x 40 pixel squares.
  pixels.assign(static_cast<std::size_t>(side) * side * 3, '\x7f');
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // `i` counts bytes, so i / 3 is the pixel, and its remainder and quotient by `side` are column
    // and row. With a side of 148, byte 18000 is pixel 6000, at column 80 of row 40: 2 + 1 is odd,
    // so it is coloured.
    const std::size_t x = i / 3 % side, y = i / 3 / side;
    if ((x / 40 + y / 40) % 2 == 1)
      pixels[i] = static_cast<char>(0x20 + i % 3 * 0x40);
  }
  const std::string source = MakePdf({Page(612, 792)}, [&](QPDF& pdf) {
    QPDFObjectHandle image = pdf.newStream(pixels);
    image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(side));
    image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(side));
    image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
    image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    QPDFPageObjectHelper page = QPDFPageDocumentHelper(pdf).getAllPages()[0];
    page.getObjectHandle()
        .getKey("/Resources")
        .replaceKey("/XObject", QPDFObjectHandle::parse("<< >>"));
    page.getObjectHandle().getKey("/Resources").getKey("/XObject").replaceKey("/Im1", image);
    // An image is drawn one unit wide and high, so the matrix stretches it to the whole 612 x 792
    // sheet. The false puts this after the page's own content, where it covers the fill.
    page.addPageContents(pdf.newStream("q 612 0 0 792 0 0 cm /Im1 Do Q"), false);
  });
  QPDF raw;
  raw.processMemoryFile("raw", source.data(), source.size());
  QPDFWriter writer(raw);
  writer.setOutputMemory();
  // MakePdf's writer compresses streams, so the document is read back and written once more with
  // its streams plain. `source` has to live until then, as `raw` reads from it.
  writer.setStreamDataMode(qpdf_s_uncompress);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// A picture stored raw above 64 KiB is compressed, in several pieces at once when it is large,
// from memory and from a file alike: 148 x 148 pixels are 65,712 bytes, just above.
class RawPictureTest : public testing::TestWithParam<int> {};

TEST_P(RawPictureTest, SheetSizedPictureStoredRawIsOnlyCompressed) {
  const int side = GetParam();
  std::string pixels;
  const std::string input = RawPicturePdf(side, pixels);
  // Confirms the setup: a file larger than the pixels alone must hold them uncompressed.
  ASSERT_GT(input.size(), pixels.size());

  TempDir dir;
  LayoutResult fromFile;
  std::string error;
  ASSERT_TRUE(quillet_printer::LayOutPdfFile(dir.Write("picture.pdf", input), LayoutSettings{},
                                             fromFile, error))
      << error;
  const LayoutResult result = LayOut(input, LayoutSettings{});
  // The two ways in must give the same bytes, although one is handed the document in memory and
  // the other a path.
  EXPECT_EQ(fromFile.pdf, result.pdf);
  EXPECT_FALSE(result.unchanged);
  EXPECT_EQ(result.pages, 1);
  // The board repeats itself, so it compresses far below a tenth; a picture left raw could not
  // pass.
  EXPECT_LT(result.pdf.size(), pixels.size() / 10);
  ExpectQpdfCheckPasses(result.pdf);
  EXPECT_EQ(MediaBoxes(result.pdf).at(0).urx, 612);
  QPDF out;
  out.processMemoryFile("out", result.pdf.data(), result.pdf.size());
  QPDFPageObjectHelper page = QPDFPageDocumentHelper(out).getAllPages().at(0);
  auto images = page.getImages();
  ASSERT_EQ(images.count("/Im1"), 1u);
  EXPECT_TRUE(images["/Im1"].getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
  auto data = images["/Im1"].getStreamData(qpdf_dl_all);
  // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both values on failure:
  // up to 3,000,000 bytes each.
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()) ==
              pixels);
}

// From just over the limit to 270,000 and 3,000,000 bytes of pixels, so small and large pictures
// take the same checks.
INSTANTIATE_TEST_SUITE_P(Sizes, RawPictureTest, testing::Values(148, 300, 1000));

// A raw picture at or below 64 KiB (147 x 147 pixels are 64,827 bytes) is not worth compressing:
// the document goes out as it came, from memory and from a file.
TEST(SmallRawPictureTest, PassesUnchanged) {
  std::string pixels;
  const std::string input = RawPicturePdf(147, pixels);
  // The limit is 65,536 bytes and this picture is 709 short of it. It differs from the smallest
  // RawPictureTest case by one pixel on each side, so the two together pin down where compressing
  // begins.
  EXPECT_TRUE(LayOut(input, LayoutSettings{}).unchanged);
  TempDir dir;
  LayoutResult result;
  std::string error;
  ASSERT_TRUE(quillet_printer::LayOutPdfFile(dir.Write("picture.pdf", input), LayoutSettings{},
                                             result, error))
      << error;
  EXPECT_TRUE(result.unchanged);
  EXPECT_EQ(result.pages, 1);
}

}  // namespace
