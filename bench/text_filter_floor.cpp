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
//   text_filter_floor glyphs FILE      the same without Pango's layout, as the filter draws lines
//                                      of printable ASCII: the font Pango picks for the
//                                      description loaded once, each line's glyphs from Cairo's
//                                      character map, drawn with their text and clusters
//
// With QUILLET_FLOOR_PHASES set, `typeset` and `glyphs` write the time each phase took to
// standard error, as measured with CLOCK_MONOTONIC: fontconfig's and Pango's start, the first
// line (the font loaded), the other lines' layout (their glyphs, for `glyphs`), Cairo's drawing
// of them, Cairo's pages and its end of the PDF. The PDF goes to standard output.
#include <cairo-pdf.h>
#include <cups/ppd.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr int LINES_PER_PAGE = 59;
constexpr double LINE_POINTS = 12.0;
constexpr const char* FONT = "Monospace 10";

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

// How a line is made ready to draw, and drawn at (x, y).
struct LineDrawer {
  virtual ~LineDrawer() = default;
  virtual void Lay(const std::string& line) = 0;
  virtual void Draw(cairo_t* cr, double x, double y) = 0;
};

class LayoutDrawer : public LineDrawer {
 public:
  explicit LayoutDrawer(cairo_t* cr) : layout_(pango_cairo_create_layout(cr)) {
    PangoFontDescription* font = pango_font_description_from_string(FONT);
    pango_layout_set_font_description(layout_, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout_, (612 - 2 * 51) * PANGO_SCALE);
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
  }
  ~LayoutDrawer() override { g_object_unref(layout_); }
  void Lay(const std::string& line) override {
    pango_layout_set_text(layout_, line.data(), static_cast<int>(line.size()));
    pango_layout_get_line_count(layout_);  // lays the line out
  }
  void Draw(cairo_t* cr, double x, double y) override {
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout_);
  }

 private:
  PangoLayout* layout_;
};

class GlyphDrawer : public LineDrawer {
 public:
  explicit GlyphDrawer(cairo_t* cr) {
    PangoContext* context = pango_cairo_create_context(cr);
    PangoFontDescription* description = pango_font_description_from_string(FONT);
    font_ = pango_context_load_font(context, description);
    pango_font_description_free(description);
    g_object_unref(context);
    scaledFont_ = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font_));
  }
  ~GlyphDrawer() override {
    cairo_glyph_free(glyphs_);
    cairo_text_cluster_free(clusters_);
    g_object_unref(font_);
  }
  void Lay(const std::string& line) override {
    line_ = line;
    cairo_glyph_free(glyphs_);
    cairo_text_cluster_free(clusters_);
    glyphs_ = nullptr;
    clusters_ = nullptr;
    cairo_scaled_font_text_to_glyphs(scaledFont_, 0, 0, line.data(), static_cast<int>(line.size()),
                                     &glyphs_, &glyphCount_, &clusters_, &clusterCount_, &flags_);
  }
  void Draw(cairo_t* cr, double x, double y) override {
    for (int i = 0; i < glyphCount_; ++i) {
      glyphs_[i].x += x;
      glyphs_[i].y += y;
    }
    cairo_set_scaled_font(cr, scaledFont_);
    cairo_show_text_glyphs(cr, line_.data(), static_cast<int>(line_.size()), glyphs_, glyphCount_,
                           clusters_, clusterCount_, flags_);
  }

 private:
  PangoFont* font_;
  cairo_scaled_font_t* scaledFont_;
  std::string line_;
  cairo_glyph_t* glyphs_ = nullptr;
  cairo_text_cluster_t* clusters_ = nullptr;
  int glyphCount_ = 0, clusterCount_ = 0;
  cairo_text_cluster_flags_t flags_{};
};

int Typeset(const char* path, bool withLayout) {
  const bool phases = std::getenv("QUILLET_FLOOR_PHASES") != nullptr;
  double start = NowMs(), layoutMs = 0, drawMs = 0, pageMs = 0, firstLineMs = 0;
  ReadPpd();
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(WriteOut, nullptr, 612, 792);
  cairo_t* cr = cairo_create(surface);
  const double startMs = NowMs() - start;
  const double t = NowMs();
  std::unique_ptr<LineDrawer> drawer;
  if (withLayout)
    drawer = std::make_unique<LayoutDrawer>(cr);
  else
    drawer = std::make_unique<GlyphDrawer>(cr);
  firstLineMs = NowMs() - t;

  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    double t0 = NowMs();
    drawer->Lay(line);
    double t1 = NowMs();
    drawer->Draw(cr, 51, 51 + (lines % LINES_PER_PAGE) * LINE_POINTS);
    double t2 = NowMs();
    if (lines == 0)
      firstLineMs += t2 - t0;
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
  drawer.reset();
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
    return Typeset(argv[2], true);
  if (argc == 3 && std::strcmp(argv[1], "glyphs") == 0)
    return Typeset(argv[2], false);
  std::fprintf(stderr, "usage: text_filter_floor load | start | typeset FILE | glyphs FILE\n");
  return 2;
}
