// HTML to PDF for an A4 sheet, the same page in the same run: printed by the browser (the path
// HTML takes) against the office suite's own HTML export (the path it takes without a browser).
// Each iteration is one whole conversion, programs started and ended.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/page_format.h"
#include "common/posix/program_search.h"
#include "office_pdf.h"
#include "protocol/office_suite.h"
#include "render/browser_print.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

const quillet_common::PageFormat kA4{595.28, 841.89, 51, 51, 51, 51};

// A page of headings, links, a script and 300 paragraphs, in a folder of its own.
const std::string& SamplePage() {
  static const quillet_test::TempDir folder;
  static const std::string path = [] {
    std::string html =
        "<!DOCTYPE html><html><head><title>Bench</title><script>var x = 1;</script></head><body>";
    for (int i = 0; i < 300; ++i) {
      if (i % 20 == 0)
        html += "<h2>Section " + std::to_string(i / 20) + "</h2>";
      html += "<p>Paragraph " + std::to_string(i) + " with <a href=\"https://example.org/" +
              std::to_string(i) + "\">a link</a> and some words to fill the line.</p>";
    }
    return folder.Write("bench.html", html + "</body></html>");
  }();
  return path;
}

void BM_HtmlByBrowser(benchmark::State& state) {
  const std::string browser = quillet_printer::render::FindBrowserProgram();
  if (browser.empty()) {
    state.SkipWithError("no browser installed");
    return;
  }
  for (auto _ : state) {
    const auto print = quillet_printer::render::PrintWithBrowser(browser, SamplePage(), kA4, 120s);
    if (print.pdfPath.empty())
      state.SkipWithError(print.error.c_str());
  }
}

void BM_HtmlBySuite(benchmark::State& state) {
  const std::string soffice = quillet_common::posix::FindProgramBeside(
      quillet_protocol::OFFICE_PROGRAMS,
      quillet_protocol::OfficeComponentLibrary(quillet_protocol::OfficeComponent::Writer));
  if (soffice.empty()) {
    state.SkipWithError("no office suite installed");
    return;
  }
  for (auto _ : state) {
    const auto conversion = quillet_printer::ConvertToPdf(
        soffice, *quillet_protocol::OfficeTypeByExtension("html"), SamplePage(), 120s, 0, &kA4);
    if (conversion.pdfPath.empty())
      state.SkipWithError(conversion.error.c_str());
  }
}

BENCHMARK(BM_HtmlByBrowser)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HtmlBySuite)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
