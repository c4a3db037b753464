// The picture filter as CUPS runs it: the real program with a job's arguments and the PPD, on
// small pictures the tests write; what counts is what a reader of its PDF sees: the page's
// size, the picture's place, size, way up and pixels, a JPEG's own bytes, an SVG's text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "picture_fixtures.h"
#include "support/child_process.h"
#include "support/pdf_reading.h"

namespace quillet_test {
namespace {

// Pages are rendered at the filter's default resolution, so that a picture without one of its
// own maps pixel for pixel.
constexpr int RENDER_DPI = 96;
const Rgba RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, WHITE{255, 255, 255}, BLACK{0, 0, 0},
    CYAN{0, 255, 255}, YELLOW{255, 255, 0}, CLEAR{0, 0, 0, 0};
const Quadrants PRIMARIES{RED, GREEN, BLUE, WHITE};
// CMYK quadrants: none, full cyan, full yellow, full black.
const std::array<std::array<std::uint8_t, 4>, 4> CMYK{
    {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}}};
const Quadrants CMYK_SHOWN{WHITE, CYAN, YELLOW, BLACK};

std::string FilterPath() {
  return TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/quillet-imagetopdf";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The page rendered by pdftoppm, as RGB pixels.
Pixels RenderPage(const std::string& pdf, const std::string& prefix, int dpi = RENDER_DPI) {
  RunChild("/usr/bin/pdftoppm", {"-r", std::to_string(dpi), "-singlefile", pdf, prefix});
  std::ifstream in(prefix + ".ppm", std::ios::binary);
  std::string magic;
  Pixels page;
  int maxValue = 0;
  in >> magic >> page.width >> page.height >> maxValue;
  in.get();
  std::string rgb(static_cast<std::size_t>(page.width) * page.height * 3, '\0');
  in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    page.rgba.push_back(Rgba{static_cast<std::uint8_t>(rgb[i]),
                             static_cast<std::uint8_t>(rgb[i + 1]),
                             static_cast<std::uint8_t>(rgb[i + 2])});
  }
  return page;
}

// The pixels as they look on a white page.
Pixels OnWhite(Pixels pixels) {
  for (Rgba& c : pixels.rgba) {
    auto over = [&](std::uint8_t v) {
      return static_cast<std::uint8_t>(std::lround(v * c.a / 255.0 + 255 * (1 - c.a / 255.0)));
    };
    c = Rgba{over(c.r), over(c.g), over(c.b)};
  }
  return pixels;
}

int Distance(Rgba a, Rgba b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Whether a pixel lies within `reach` pixels of one of another colour (a JPEG blurs edges).
bool NearAnEdge(const Pixels& p, int x, int y, int reach) {
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const int nx = std::clamp(x + dx, 0, p.width - 1), ny = std::clamp(y + dy, 0, p.height - 1);
      if (Distance(p.at(nx, ny), p.at(x, y)) > 0)
        return true;
    }
  }
  return false;
}

// Expects `shown` (as seen on white) centred on the rendered page, pixel for pixel within
// `tolerance` (away from its colours' edges when `edgeReach` > 0), and white just around it.
void ExpectCentredPicture(const Pixels& page, const Pixels& shown, int tolerance,
                          int edgeReach = 0) {
  ASSERT_GT(page.width, shown.width);
  const int left = (page.width - shown.width) / 2, top = (page.height - shown.height) / 2;
  int wrong = 0;
  for (int y = 0; y < shown.height; ++y) {
    for (int x = 0; x < shown.width; ++x) {
      if (edgeReach > 0 && NearAnEdge(shown, x, y, edgeReach))
        continue;
      const Rgba want = shown.at(x, y), got = page.at(left + x, top + y);
      if (Distance(want, got) > tolerance && ++wrong <= 3) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(got.r) << "," << int(got.g)
                      << "," << int(got.b) << " instead of " << int(want.r) << "," << int(want.g)
                      << "," << int(want.b);
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels unlike the source's";
  // Two pixels out from the picture, the page is blank: the picture is no larger than its own size.
  for (int x = left - 2; x < left + shown.width + 2; ++x) {
    EXPECT_LE(Distance(page.at(x, top - 2), WHITE), 3) << "above the picture at x " << x;
    EXPECT_LE(Distance(page.at(x, top + shown.height + 1), WHITE), 3) << "below it at x " << x;
  }
  for (int y = top; y < top + shown.height; ++y) {
    EXPECT_LE(Distance(page.at(left - 2, y), WHITE), 3) << "left of it at y " << y;
    EXPECT_LE(Distance(page.at(left + shown.width + 1, y), WHITE), 3) << "right of it at y " << y;
  }
}

struct ImageEntry {
  std::string type, colour, encoding;
  int width = 0, height = 0, bits = 0;
};

// The PDF's images as `pdfimages -list` gives them.
std::vector<ImageEntry> ListImages(const std::string& pdf) {
  std::istringstream in(RunChild("/usr/bin/pdfimages", {"-list", pdf}).out);
  std::vector<ImageEntry> images;
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ImageEntry e;
    int page = 0, number = 0, components = 0;
    fields >> page >> number >> e.type >> e.width >> e.height >> e.colour >> components >> e.bits >>
        e.encoding;
    images.push_back(e);
  }
  return images;
}

class PictureFilterTest : public testing::Test {
 protected:
  // Runs the filter on the file at `input` with the job's options and the PPD, as cupsd does;
  // the PDF it wrote is in Pdf().
  ChildResult RunFile(const std::string& input, const std::string& options = "",
                      const std::string& contentType = "image/jpeg") {
    ChildResult result = RunChild(
        FilterPath(), {"7", "user", "Job title", "1", options, input},
        {{"PPD=" + std::string(QUILLET_PICTURE_FILTER_TEST_PPD), "CONTENT_TYPE=" + contentType},
         "",
         120});
    dir_.Write("out.pdf", result.out);
    return result;
  }
  ChildResult Run(const std::string& name, const std::string& content,
                  const std::string& options = "", const std::string& contentType = "image/jpeg") {
    return RunFile(dir_.Write(name, content), options, contentType);
  }
  std::string Pdf() const { return dir_.path() + "/out.pdf"; }
  Pixels Render() const { return RenderPage(Pdf(), dir_.path() + "/page"); }
  // The bytes of the PDF's first image as `pdfimages -all` extracts them.
  std::string FirstImageBytes() const {
    RunChild("/usr/bin/pdfimages", {"-all", Pdf(), dir_.path() + "/image"});
    return ReadFile(dir_.path() + "/image-000.jpg");
  }

  TempDir dir_;
};

// Every format's picture on its page, at its own size, centred, the right way up, with its own
// pixels (transparency over the white page). JPEGs are their own bytes.
TEST_F(PictureFilterTest, EachFormatShowsItsPixels) {
  const Pixels primaries = QuadrantPixels(64, 48, PRIMARIES);
  struct Case {
    const char* name;
    std::function<std::string(const std::string& path)> write;  // the file's content
    Pixels shown;
    int tolerance;
    const char* encoding;  // of the PDF's image, as pdfimages names it
  };
  const std::vector<Case> cases = {
      {"progressive.jpg",
       [&](const std::string&) {
         return RgbJpeg(primaries, {.progressive = true, .jfif = false, .quality = 95});
       },
       primaries, 24, "jpeg"},
      {"cmyk.jpg", [](const std::string&) { return CmykJpeg(64, 48, CMYK); },
       QuadrantPixels(64, 48, CMYK_SHOWN), 90, "jpeg"},
      {"cmyk.tif",
       [](const std::string& path) {
         WriteCmykTiff(path, 64, 48, CMYK);
         return ReadFile(path);
       },
       QuadrantPixels(64, 48, CMYK_SHOWN), 90, "image"},
      {"grey-alpha.png",
       [](const std::string&) {
         return GreyAlphaPng(
             QuadrantPixels(64, 48, {Rgba{0, 0, 0}, Rgba{0, 128, 0}, CLEAR, Rgba{0, 0, 0, 128}}));
       },
       QuadrantPixels(64, 48, {BLACK, Rgba{128, 128, 128}, WHITE, Rgba{127, 127, 127}}), 3,
       "image"},
      {"rgb16.png",
       [&](const std::string&) {
         return Rgb16Png(QuadrantPixels(64, 48, {RED, GREEN, BLUE, Rgba{40, 80, 120}}));
       },
       QuadrantPixels(64, 48, {RED, GREEN, BLUE, Rgba{40, 80, 120}}), 2, "image"},
      {"32bit.bmp", [&](const std::string&) { return Bmp32(primaries); }, primaries, 2, "image"},
      {"alpha.webp",
       [](const std::string&) {
         return LosslessWebp(QuadrantPixels(64, 48, {RED, GREEN, BLUE, CLEAR}));
       },
       primaries, 2, "image"},
      {"animated.gif", [&](const std::string&) { return AnimatedGif(primaries, BLACK); }, primaries,
       2, "image"},
      {"picture.ppm", [&](const std::string&) { return Ppm(primaries); }, primaries, 2, "image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/" + c.name;
    const std::string content = c.write(path);
    dir_.Write(c.name, content);
    const ChildResult run = RunFile(path, "", "image/x-test");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.rfind("%PDF-", 0), 0u);
    const PdfInfo info = ReadPdfInfo(Pdf());
    EXPECT_EQ(info.pages, 1);
    EXPECT_NEAR(info.width, 612, 0.5);
    EXPECT_NEAR(info.height, 792, 0.5);
    EXPECT_EQ(info.creator, "quillet-imagetopdf");
    const std::vector<ImageEntry> images = ListImages(Pdf());
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images[0].encoding, c.encoding);
    if (std::string(c.encoding) == "jpeg") {
      EXPECT_TRUE(FirstImageBytes() == content) << "the JPEG's bytes are not the file's";
    }
    ExpectCentredPicture(Render(), OnWhite(c.shown), c.tolerance, 3);
  }
}

// A photo that its camera recorded on its side stands upright, its JPEG embedded byte for byte
// (not decoded and compressed again), its pixels those of the decoded file.
TEST_F(PictureFilterTest, APhotosOrientationTurnsThePageNotItsBytes) {
  const std::string photo = RgbJpeg(PhotoPixels(320, 240), {.orientation = 6, .quality = 90});
  const ChildResult run = Run("photo.jpg", photo);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::vector<ImageEntry> images = ListImages(Pdf());
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].encoding, "jpeg");
  EXPECT_EQ(images[0].width, 320);
  EXPECT_TRUE(FirstImageBytes() == photo) << "the JPEG's bytes are not the file's";
  EXPECT_LT(run.out.size(), photo.size() + 4096) << "more than the file and one page around it";
  ExpectCentredPicture(Render(), Oriented(DecodeJpeg(photo), 6), 10);
}

// Each of EXIF's eight orientations shows the picture the way a viewer shows it.
TEST_F(PictureFilterTest, EveryOrientationIsShownAsAViewerShowsIt) {
  const Pixels stored = QuadrantPixels(64, 48, {RED, GREEN, BLUE, BLACK});
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const ChildResult run =
        Run("oriented.jpg", RgbJpeg(stored, {.orientation = orientation, .quality = 95}));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ExpectCentredPicture(Render(), Oriented(stored, orientation), 24, 3);
  }
}

// A picture keeps its own size (by its file's resolution, else 96 dpi) when the sheet holds it;
// a larger one is fitted to the sheet, inside the job's margins; centred either way.
TEST_F(PictureFilterTest, APictureKeepsItsSizeOrIsFittedCentred) {
  struct Case {
    const char* what;
    std::string file;
    const char* options;
    double pageWidth, pageHeight;
    double left, top, width, height;  // the picture's place in points
  };
  const auto blue = [](int width, int height) {
    return QuadrantPixels(width, height, {BLUE, BLUE, BLUE, BLUE});
  };
  const std::vector<Case> cases = {
      {"96 dpi by default", Ppm(blue(192, 96)), "", 612, 792, 234, 360, 144, 72},
      {"the JPEG's 300 dpi", RgbJpeg(blue(600, 300), {.dpi = 300}), "", 612, 792, 234, 360, 144,
       72},
      {"too wide", Ppm(blue(3000, 300)), "", 612, 792, 0, 365.4, 612, 61.2},
      {"too tall", Ppm(blue(100, 4000)), "", 612, 792, 296.1, 0, 19.8, 792},
      {"on A4 landscape", Ppm(blue(192, 96)), "media=A4 orientation-requested=4", 842, 595, 349,
       261.5, 144, 72},
      {"inside the margins", Ppm(blue(3000, 300)),
       "page-left=72 page-right=36 page-top=100 page-bottom=20", 612, 792, 72, 410.8, 504, 50.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult run = Run("blue", c.file, c.options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const PdfInfo info = ReadPdfInfo(Pdf());
    EXPECT_NEAR(info.width, c.pageWidth, 0.5);
    EXPECT_NEAR(info.height, c.pageHeight, 0.5);
    int status = -1;
    const auto bounds = BluePixelBounds(Pdf(), 1, dir_.path() + "/bounds", status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(bounds.has_value());
    EXPECT_NEAR(bounds->left, c.left, 1.5);
    EXPECT_NEAR(bounds->top, c.top, 1.5);
    EXPECT_NEAR(bounds->right, c.left + c.width, 1.5);
    EXPECT_NEAR(bounds->bottom, c.top + c.height, 1.5);
  }
}

// An SVG drawing is vectors and text, at its own size, centred; its text can be searched.
TEST_F(PictureFilterTest, AnSvgDrawingStaysVectorsAndText) {
  const std::string svg =
      "<?xml version=\"1.0\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200px\" height=\"100px\">"
      "<rect width=\"100\" height=\"100\" fill=\"#0000ff\"/>"
      "<text x=\"105\" y=\"55\" font-family=\"DejaVu Sans\" font-size=\"14\">Quillet drawing</text>"
      "</svg>\n";
  for (const char* contentType : {"image/svg+xml", "application/octet-stream"}) {
    SCOPED_TRACE(contentType);
    const ChildResult run = Run("drawing.svg", svg, "", contentType);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(ReadPdfLines(Pdf()), std::vector<std::string>{"Quillet drawing"});
    EXPECT_TRUE(ListImages(Pdf()).empty()) << "the drawing became pixels";
    int status = -1;
    const auto bounds = BluePixelBounds(Pdf(), 1, dir_.path() + "/bounds", status);
    ASSERT_TRUE(bounds.has_value());
    // 200 x 100 px at 96 dpi is 150 x 75 pt; the blue square is its left half.
    EXPECT_NEAR(bounds->left, 231, 1.5);
    EXPECT_NEAR(bounds->right, 306, 1.5);
    EXPECT_NEAR(bounds->top, 358.5, 1.5);
    EXPECT_NEAR(bounds->bottom, 433.5, 1.5);
  }
}

// CUPS may hand the picture on standard input instead of naming its file.
TEST_F(PictureFilterTest, APictureOnStandardInputPrintsAlike) {
  const Pixels primaries = QuadrantPixels(64, 48, PRIMARIES);
  for (const std::string& content : {RgbJpeg(primaries, {.quality = 95}), Ppm(primaries)}) {
    const std::string input = dir_.Write("input", content);
    const ChildResult run =
        RunChild("/bin/sh", {"-c", "exec \"$0\" 7 user title 1 '' < \"$1\"", FilterPath(), input},
                 {{"PPD=" + std::string(QUILLET_PICTURE_FILTER_TEST_PPD)}, "", 120});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    dir_.Write("out.pdf", run.out);
    ExpectCentredPicture(Render(), primaries, 24, 3);
  }
}

// Every failure is one "ERROR:" line naming the filter, a non-zero exit and no PDF.
TEST_F(PictureFilterTest, FailuresAreReportedNeverAPdf) {
  const std::string jpeg = RgbJpeg(QuadrantPixels(64, 48, PRIMARIES), {});
  const std::string png = Rgb16Png(QuadrantPixels(64, 48, PRIMARIES));
  struct Case {
    const char* what;
    std::string content;  // the input file's
    const char* options;
    const char* contentType;
    const char* reason;  // part of the message
  };
  const std::vector<Case> cases = {
      {"an empty file", "", "", "image/png", "empty"},
      {"text", "just some words\n", "", "image/png", "cannot read the picture"},
      {"a JPEG cut short", jpeg.substr(0, jpeg.size() / 2), "", "image/jpeg", "cut short"},
      {"a JPEG without a frame", jpeg.substr(0, 20), "", "image/jpeg", "JPEG"},
      {"a PNG cut short", png.substr(0, 45), "", "image/png", "cannot read"},
      {"a PPM cut short", Ppm(QuadrantPixels(64, 48, PRIMARIES)).substr(0, 100), "",
       "image/x-portable-pixmap", "cannot read"},
      {"a GIF cut short", AnimatedGif(QuadrantPixels(64, 48, PRIMARIES), BLACK).substr(0, 100), "",
       "image/gif", "cannot read"},
      {"broken SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect", "", "image/svg+xml", "SVG"},
      {"an unknown sheet", jpeg, "media=NoSuchSize", "image/jpeg", "unknown sheet size"},
      {"a giant picture", "P6\n25000 20000\n255\n", "", "image/x-portable-pixmap", "pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult run = Run("input", c.content, c.options, c.contentType);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err.rfind("ERROR: quillet-imagetopdf: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const ChildResult missing = RunFile(dir_.path() + "/no-such-file");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("ERROR: quillet-imagetopdf: cannot open"), std::string::npos);
  const ChildResult usage = RunChild(FilterPath(), {"7", "user"});
  EXPECT_EQ(usage.exitStatus, 1);
  EXPECT_NE(usage.err.find("ERROR: quillet-imagetopdf: usage:"), std::string::npos);
}

}  // namespace
}  // namespace quillet_test
