// The page layout in-process, on the PDFs the conversion benchmark prints: a document whose
// pages already are the sheet (passed through, counted only) against the same document laid out
// with margins (rewritten page by page); and the compression of a raw page-sized picture in
// pieces on several processors against zlib's own compress2 on one thread, its floor.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "layout/deflate_in_pieces.h"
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

// What CUPS makes of a Letter page at 150 dpi: 1275 x 1650 RGB pixels, white but for a band of
// grey lines.
std::string PagePicture() {
  std::string pixels(std::size_t{1275} * 1650 * 3, '\xff');
  for (std::size_t row = 200; row < 1400; row += 9)
    std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(row * 1275 * 3), 900 * 3, '\x40');
  return pixels;
}

void BM_PictureDeflatedOnOneThread(benchmark::State& state) {
  const std::string pixels = PagePicture();
  std::string out(compressBound(pixels.size()), '\0');
  for (auto _ : state) {
    uLongf size = out.size();
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(pixels.data()), pixels.size(), 1) != Z_OK) {
      return state.SkipWithError("zlib failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PictureDeflatedOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PictureDeflatedInPieces(benchmark::State& state) {
  const std::string pixels = PagePicture();
  for (auto _ : state) {
    std::string out;
    if (!quillet_printer::DeflateInPieces(pixels, 1, out))
      return state.SkipWithError("zlib failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PictureDeflatedInPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
