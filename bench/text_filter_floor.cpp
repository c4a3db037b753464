// The least a text filter built on libcups, Pango and Cairo can cost, to set beside the PDF
// printer's text filter in bench/text_filter.sh:
//
//   text_filter_floor load             links the filter's libraries and ends at once: the cost
//                                      of loading and relocating them alone
//   text_filter_floor start            also reads the PPD with libcups and loads fontconfig's
//                                      configuration and font caches the way the filter does,
//                                      the least a filter on these libraries does before its
//                                      first line
//   text_filter_floor typeset FILE     typesets FILE as plainly as these libraries allow: the
//                                      PPD read with libcups, one PangoLayout set to each line
//                                      in turn, drawn on a Cairo PDF surface, 59 lines a page
//
// With QUILLET_FLOOR_PHASES set, `typeset` writes the time each phase took to standard error,
// as measured with CLOCK_MONOTONIC: fontconfig's and Pango's start, the first line (the font
// loaded), Pango's layout of the other lines, Cairo's drawing of them, Cairo's pages and its
// end of the PDF. The PDF goes to standard output.
#include <cairo-pdf.h>
#include <cups/ppd.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int LINES_PER_PAGE = 59;
constexpr double LINE_POINTS = 12.0;

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

cairo_status_t WriteOut(void*, const unsigned char* data, unsigned int length) {
  return std::fwrite(data, 1, length, stdout) == length ? CAIRO_STATUS_SUCCESS
                                                        : CAIRO_STATUS_WRITE_ERROR;
}

void ReadPpd() {
  if (const char* ppdPath = std::getenv("PPD")) {
    if (ppd_file_t* ppd = ppdOpenFile(ppdPath)) {
      ppdMarkDefaults(ppd);
      ppdClose(ppd);
    }
  }
}

int Typeset(const char* path) {
  const bool phases = std::getenv("QUILLET_FLOOR_PHASES") != nullptr;
  double start = NowMs(), layoutMs = 0, drawMs = 0, pageMs = 0, firstLineMs = 0;
  ReadPpd();
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(WriteOut, nullptr, 612, 792);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Monospace 10");
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(layout, (612 - 2 * 51) * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  const double startMs = NowMs() - start;

  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    double t0 = NowMs();
    pango_layout_set_text(layout, line.data(), static_cast<int>(line.size()));
    pango_layout_get_line_count(layout);  // lays the line out
    double t1 = NowMs();
    cairo_move_to(cr, 51, 51 + (lines % LINES_PER_PAGE) * LINE_POINTS);
    pango_cairo_show_layout(cr, layout);
    double t2 = NowMs();
    if (lines == 0)
      firstLineMs = t2 - t0;
    else {
      layoutMs += t1 - t0;
      drawMs += t2 - t1;
    }
    if (lines % LINES_PER_PAGE == LINES_PER_PAGE - 1) {
      cairo_show_page(cr);
      pageMs += NowMs() - t2;
    }
  }
  double t3 = NowMs();
  if (lines % LINES_PER_PAGE != 0 || lines == 0)
    cairo_show_page(cr);
  pageMs += NowMs() - t3;
  t3 = NowMs();
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  const double finishMs = NowMs() - t3;
  if (phases) {
    std::fprintf(stderr,
                 "phases (ms): start %.2f, first line %.2f, layout %.2f, drawing %.2f, "
                 "pages %.2f, finish %.2f; %d lines\n",
                 startMs, firstLineMs, layoutMs, drawMs, pageMs, finishMs, lines);
  }
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "load") == 0)
    return 0;
  if (argc == 2 && std::strcmp(argv[1], "start") == 0) {
    ReadPpd();
    FcConfig* config = FcConfigCreate();
    const bool loaded = FcConfigParseAndLoad(config, nullptr, FcTrue) &&
                        FcConfigBuildFonts(config) && FcConfigSetCurrent(config);
    FcConfigDestroy(config);
    return loaded ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "typeset") == 0)
    return Typeset(argv[2]);
  std::fprintf(stderr, "usage: text_filter_floor load | start | typeset FILE\n");
  return 2;
}
