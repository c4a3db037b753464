// The page layout in-process, on the PDFs the conversion benchmark prints: a document whose
// pages already are the sheet (passed through, counted only) against the same document laid out
// with margins (rewritten page by page).
#include <benchmark/benchmark.h>

#include <string>

#include "layout/pdf_layout.h"
#include "support/sample_pdf.h"

namespace {

using quillet_printer::LayoutResult;
using quillet_printer::LayoutSettings;

void LayOut(benchmark::State& state, const LayoutSettings& settings, bool unchanged) {
  const std::string input = quillet_test::MakePdf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    LayoutResult result;
    std::string error;
    if (!quillet_printer::LayOutPdf(input, settings, result, error) ||
        result.unchanged != unchanged) {
      return state.SkipWithError("the layout went another way");
    }
    benchmark::DoNotOptimize(result.pdf.data());
  }
}

void BM_SheetSizedPassedThrough(benchmark::State& state) {
  LayOut(state, LayoutSettings{}, true);
}
BENCHMARK(BM_SheetSizedPassedThrough)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_LaidOutWithMargins(benchmark::State& state) {
  LayoutSettings settings;
  settings.marginHorizontal = 100;
  settings.marginVertical = 100;
  LayOut(state, settings, false);
}
BENCHMARK(BM_LaidOutWithMargins)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
