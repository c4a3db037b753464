// Plain text printed to the PDF printer the ways users print it: `lp` of a text file to a private
// cupsd queue with the printer's PPD, and a whole conversion through the module. Either way the
// PDF must be our filter's: searchable text, inside the margins.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/installed_printer.h"
#include "support/pdf_reading.h"
#include "support/private_cupsd.h"

namespace quillet_test {
namespace {

constexpr double DEFAULT_MARGIN = 18 * 72.0 / 25.4;
constexpr double SLACK = 0.5;

// The lines of examples/hello.txt that hold text.
std::vector<std::string> HelloLines() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(QUILLET_TEXT_FILTER_TEST_EXAMPLE));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

std::string HelloPath() {
  return QUILLET_TEXT_FILTER_TEST_EXAMPLE;
}

// No word closer than the default margin to any edge of its page.
void ExpectDefaultMargins(const std::string& pdf) {
  const std::vector<WordBox> words = ReadWordBoxes(pdf);
  ASSERT_FALSE(words.empty());
  for (const WordBox& w : words) {
    EXPECT_GE(w.xMin, DEFAULT_MARGIN - SLACK) << w.word;
    EXPECT_GE(w.yMin, DEFAULT_MARGIN - SLACK) << w.word;
    EXPECT_LE(w.xMax, w.pageWidth - DEFAULT_MARGIN + SLACK) << w.word;
    EXPECT_LE(w.yMax, w.pageHeight - DEFAULT_MARGIN + SLACK) << w.word;
  }
}

TEST(TextFilterE2eTest, LpOfATextFileReachesTheBackendAsOurPdf) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  PrivateCupsd cupsd;
  cupsd.AddBackend("keep", PrivateCupsd::KeepingBackend("keep"));
  ASSERT_TRUE(cupsd.Start()) << cupsd.ErrorLog();
  std::string error;
  ASSERT_TRUE(
      cupsd.AddQueue("Text", "Text queue", "keep:/", QUILLET_TEXT_FILTER_TEST_PPD, {}, &error))
      << error;
  const int job = cupsd.SubmitJob("Text", HelloPath(), {"-o", "media=A4"});
  ASSERT_GT(job, 0) << cupsd.ErrorLog();

  const std::string received = cupsd.AwaitReceived(job);
  ASSERT_NE(received, "") << cupsd.ErrorLog();

  const PdfInfo info = ReadPdfInfo(received);
  EXPECT_EQ(info.creator, "quillet-texttopdf") << cupsd.ErrorLog();
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.width, 595, 0.5);
  EXPECT_NEAR(info.height, 842, 0.5);
  EXPECT_EQ(ReadPdfLines(received), HelloLines());
  ExpectDefaultMargins(received);
}

// The module run with the configuration file `config` through the installed printer, as a host
// starts it.
ChildResult RunModule(const InstalledPrinter& printer, const std::string& config) {
  const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
  return RunChild(bin + "/sdk_standin",
                  {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                  WithEnvironment(printer.environment(), 120));
}

// The demo's conversion: the module prints examples/hello.txt through the installed printer.
TEST(TextFilterE2eTest, AConversionOfTheExampleTextIsSearchableWithMargins) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  InstalledPrinter printer;
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string output = printer.files().path() + "/hello.pdf";
  const std::string config = printer.files().Write(
      "config.json", "{\"input-file\": \"" + HelloPath() + "\", \"output-file\": \"" + output +
                         "\", \"printing-method\": 1}");
  const ChildResult run = RunModule(printer, config);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << printer.cupsd().ErrorLog();
  EXPECT_EQ(ReadPdfInfo(output).pages, 1);
  EXPECT_EQ(ReadPdfLines(output), HelloLines());
  ExpectDefaultMargins(output);
}

// Margins the host asks for replace the text's default ones: the text starts exactly there.
TEST(TextFilterE2eTest, TheHostsMarginsAreTheTextsMargins) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  InstalledPrinter printer;
  ASSERT_TRUE(printer.ready()) << printer.why();
  const std::string output = printer.files().path() + "/margins.pdf";
  const std::string config = printer.files().Write(
      "config.json", "{\"input-file\": \"" + HelloPath() + "\", \"output-file\": \"" + output +
                         "\", \"printing-method\": 1, \"page-margin-horizontal\": 10," +
                         " \"page-margin-vertical\": 25}");
  const ChildResult run = RunModule(printer, config);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << printer.cupsd().ErrorLog();
  EXPECT_EQ(ReadPdfLines(output), HelloLines());
  const std::vector<WordBox> words = ReadWordBoxes(output);
  ASSERT_FALSE(words.empty());
  double left = words.front().xMin, top = words.front().yMin;
  for (const WordBox& w : words) {
    left = std::min(left, w.xMin);
    top = std::min(top, w.yMin);
  }
  constexpr double kPointsPerMm = 72.0 / 25.4;
  EXPECT_NEAR(left, 10 * kPointsPerMm, 1.0) << "the left margin is the host's 10 mm";
  // The first line's box starts a little below the margin (the font's ascent above the glyphs).
  EXPECT_GE(top, 25 * kPointsPerMm - SLACK);
  EXPECT_LE(top, 25 * kPointsPerMm + 4.0) << "the top margin is the host's 25 mm";
}

}  // namespace
}  // namespace quillet_test
