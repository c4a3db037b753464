// quillet-render, the real program, against a private cupsd queue with the printer's PPD: the
// browser typesets an HTML page for the sheet of the preset $PRINTER names, and the PDF that
// reaches the backend is the browser's print of it on that sheet, its script run, never shown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "render/browser_print.h"
#include "support/child_process.h"
#include "support/pdf_reading.h"
#include "support/private_cupsd.h"

namespace quillet_test {
namespace {

// QUILLET_TEST_BIN_DIR has to name the folder that holds the built PDFConverter directory.
std::string RenderProgram() {
  return TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/quillet-render";
}

// WrittenByScript occurs in the script's source too, so finding it in the print proves that the
// script ran only together with the absence of secretScriptCode, which would show up if the source
// were printed as text.
constexpr const char* kPage =
    "<!DOCTYPE html><html><head><title>Sample</title>"
    "<script>var secretScriptCode = 42; document.addEventListener('DOMContentLoaded', () =>"
    " document.body.insertAdjacentHTML('afterbegin', '<p>WrittenByScript</p>'));</script>"
    "</head><body><h1>Heading One</h1><p>Body text.</p></body></html>";

// GoogleTest builds a new fixture for each test, so the tests share no scheduler, queue or home
// folder.
class RenderProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    // Without arguments the script answers CUPS's device discovery. With a job it copies the file
    // in argument 6, or stdin when there is none ("-" for cat), and renames the copy only once it
    // is complete, so that Received never picks up half a PDF.
    cupsd_.AddBackend(
        "keep",
        "#!/bin/sh\n"
        "[ $# -eq 0 ] && { echo 'direct keep \"Unknown\" \"Keep\"'; exit 0; }\n"
        "cat \"${6:--}\" > \"$QUILLET_SPOOL_DIR/received-$1.tmp\"\n"
        "mv \"$QUILLET_SPOOL_DIR/received-$1.tmp\" \"$QUILLET_SPOOL_DIR/received-$1\"\n");
    ASSERT_TRUE(cupsd_.Start()) << cupsd_.ErrorLog();
    std::string error;
    // The scheme of the device URI selects the backend: keep:/ runs the script added above, which
    // therefore has to be in place before the queue is.
    ASSERT_TRUE(cupsd_.AddQueue("Q", "Render queue", "keep:/", QUILLET_RENDER_TEST_PPD, {}, &error))
        << error;
    std::filesystem::create_directories(files_.path() + "/home/.cups");
    page_ = files_.Write("page.html", kPage);
  }

  // Runs the program with the preset lines of the user's lpoptions and PRINTER (unset when "").
  ChildResult Render(const std::string& lpoptions, const std::string& printer,
                     std::vector<std::string> environment = {}) {
    // Overwrites the file of the previous call, so one test can run several presets in turn.
    files_.Write("home/.cups/lpoptions", lpoptions);
    environment.insert(environment.end(),
                       {cupsd_.ServerEnvironment(), "HOME=" + files_.path() + "/home",
                        "PRINTER=" + printer, "LPDEST="});
    return RunChild(RenderProgram(), {page_}, ChildOptions{environment, "", 180});
  }

  // The PDF the backend received for the only job, or "" after a minute without one.
  std::string Received() const {
    // cupsd runs the backend on its own schedule, so the file may appear after the program has
    // ended; hence the polling.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : std::filesystem::directory_iterator(cupsd_.spoolDir())) {
        const std::string name = entry.path().filename().string();
        // Takes the first finished file it meets, whatever its job id, so the folder must hold no
        // file of an earlier job.
        if (name.rfind("received-", 0) == 0 && name.find(".tmp") == std::string::npos)
          return entry.path().string();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  PrivateCupsd cupsd_;
  TempDir files_;
  std::string page_;
};

TEST_F(RenderProgramTest, TheBrowserTypesetsThePageForThePresetsSheet) {
  if (quillet_printer::render::FindBrowserProgram().empty())
    GTEST_SKIP() << "no browser installed (Debian package chromium)";
  // width and height are in points, 72 to the inch.
  struct Case {
    const char* name;
    const char* options;
    double width, height;
    double left;  // where the heading begins, at least
  };
  // 148 mm / 25.4 * 72 = 419.53 and 8.5 in * 72 = 612; the custom size is given in points already.
  // With zero margins the bound of 0 only says that the heading does not start off the sheet.
  for (const Case& c : {Case{"A5, default margins", "media=iso_a5_148x210mm", 419.53, 595.28, 50},
                        Case{"Letter, default margins", "media=na_letter_8.5x11in", 612, 792, 50},
                        Case{"custom, the host's margins left",
                             "media=Custom.500.0x600.0 "
                             "page-left=0 page-right=0 page-top=0 page-bottom=0",
                             500, 600, 0}}) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's PDF, which Received would otherwise return for this one.
    for (const auto& entry : std::filesystem::directory_iterator(cupsd_.spoolDir()))
      std::filesystem::remove(entry.path());
    const ChildResult run = Render(std::string("Dest Q/run ") + c.options + "\n", "Q/run");
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << cupsd_.ErrorLog();
    const std::string pdf = Received();
    ASSERT_FALSE(pdf.empty()) << cupsd_.ErrorLog();
    const PdfInfo info = ReadPdfInfo(pdf);
    // One point of tolerance admits a page size rounded to whole points, such as 420 for 419.53.
    EXPECT_NEAR(info.width, c.width, 1);
    EXPECT_NEAR(info.height, c.height, 1);
    const std::vector<std::string> lines = ReadPdfLines(pdf);
    std::string text;
    for (const std::string& line : lines)
      text += line + "\n";
    EXPECT_NE(text.find("WrittenByScript"), std::string::npos) << text;
    EXPECT_EQ(text.find("secretScriptCode"), std::string::npos) << text;
    // Without this flag a print that lacks the heading would pass, as the margin check in the loop
    // would never run.
    bool found = false;
    for (const WordBox& box : ReadWordBoxes(pdf)) {
      if (box.word == "Heading") {
        found = true;
        EXPECT_GE(box.xMin, c.left) << "the margin is not the sheet's";
      }
    }
    EXPECT_TRUE(found) << text;
  }
}

TEST_F(RenderProgramTest, WhatCannotBePrintedIsReportedAndNothingIsPrinted) {
  struct Case {
    const char* name;
    const char* lpoptions;
    const char* printer;
    std::vector<std::string> environment;
    int status;
  };
  // The private cupsd has only the queue Q, so Elsewhere is unknown to it; the last case has a
  // preset, but one that names no media.
  const std::vector<Case> cases = {
      {"no destination", "", "", {}, 2},
      {"no browser",
       "Dest Q/run media=iso_a5_148x210mm\n",
       "Q/run",
       {"QUILLET_BROWSER=/nonexistent/browser"},
       3},
      {"an unknown destination", "", "Elsewhere/run", {}, 4},
      {"a preset without a sheet", "Dest Q/run copies=1\n", "Q/run", {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination is looked at once a browser is found.
    if (c.status == 4 && quillet_printer::render::FindBrowserProgram().empty())
      continue;
    const ChildResult run = Render(c.lpoptions, c.printer, c.environment);
    EXPECT_EQ(run.exitStatus, c.status) << run.err;
    EXPECT_NE(run.err.find("quillet-render"), std::string::npos) << run.err;
  }
  // Looked at once, after the loop: a job from any of the cases would have left its file here.
  EXPECT_TRUE(std::filesystem::is_empty(cupsd_.spoolDir()));
}

}  // namespace
}  // namespace quillet_test
