// Pictures printed to a private cupsd queue with the printer's PPD, as `lp` prints them: the
// scheduler must route each type to our picture filter, and the PDF that reaches the backend
// is its PDF: a photo's JPEG bytes kept and its page upright, a transparent PNG on white, and a
// WebP, a type the scheduler knows only from the printer's own types file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "picture_fixtures.h"
#include "support/child_process.h"
#include "support/pdf_reading.h"
#include "support/private_cupsd.h"

namespace quillet_test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(PictureFilterE2eTest, LpOfPicturesReachesTheBackendAsOurPdf) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  PrivateCupsd cupsd;
  cupsd.AddBackend("keep", PrivateCupsd::KeepingBackend("keep"));
  ASSERT_TRUE(cupsd.Start()) << cupsd.ErrorLog();
  std::string error;
  ASSERT_TRUE(cupsd.AddQueue("Pictures", "Picture queue", "keep:/", QUILLET_PICTURE_FILTER_TEST_PPD,
                             {}, &error))
      << error;

  TempDir files;
  const std::string photo = RgbJpeg(PhotoPixels(320, 240), {.orientation = 6, .quality = 90});
  const std::string png = GreyAlphaPng(
      QuadrantPixels(64, 48, {Rgba{0, 0, 0}, Rgba{0, 0, 0}, Rgba{0, 0, 0, 0}, Rgba{0, 0, 0, 0}}));
  const std::string webp = LosslessWebp(QuadrantPixels(
      40, 30, {Rgba{255, 0, 0}, Rgba{0, 255, 0}, Rgba{0, 0, 255}, Rgba{0, 0, 0, 0}}));
  struct Case {
    const char* name;
    std::string content;
    int imageWidth;
    const char* encoding;
  };
  for (const Case& c : {Case{"photo.jpg", photo, 320, "jpeg"}, Case{"alpha.png", png, 64, "image"},
                        Case{"quadrants.webp", webp, 40, "image"}}) {
    SCOPED_TRACE(c.name);
    const int job = cupsd.SubmitJob("Pictures", files.Write(c.name, c.content), {"-o", "media=A4"});
    ASSERT_GT(job, 0) << cupsd.ErrorLog();
    const std::string received = cupsd.AwaitReceived(job);
    ASSERT_NE(received, "") << cupsd.ErrorLog();

    const PdfInfo info = ReadPdfInfo(received);
    EXPECT_EQ(info.creator, "quillet-imagetopdf") << cupsd.ErrorLog();
    EXPECT_EQ(info.pages, 1);
    EXPECT_NEAR(info.width, 595, 0.5);
    EXPECT_NEAR(info.height, 842, 0.5);
    const std::string list = RunChild("/usr/bin/pdfimages", {"-list", received}).out;
    EXPECT_NE(list.find(c.encoding), std::string::npos) << list;
    if (std::string(c.encoding) == "jpeg") {
      RunChild("/usr/bin/pdfimages", {"-all", received, files.path() + "/image"});
      EXPECT_TRUE(ReadFile(files.path() + "/image-000.jpg") == c.content)
          << "the photo's bytes are not the file's";
    }
  }
}

}  // namespace
}  // namespace quillet_test
