#include "pdf_typesetter.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <vector>

#include "ascii_line_font.h"

namespace quillet_printer {
namespace {

// Points per Pango unit.
constexpr double UNIT = 1.0 / PANGO_SCALE;
// Pango's sizes are in points only at 72 units per inch, the PDF's own.
constexpr double PDF_DPI = 72.0;

// Fonts that are not colour fonts come first. Cairo draws a colour font's glyphs as pictures,
// which carry no text, so a character that a font with outlines has too (most emoji are in DejaVu
// Sans) is drawn with that one and stays searchable; colour fonts are still used for what no other
// font has. As a fontconfig rule after the system's own, or as Pango's substitute callback.
constexpr const char OUTLINE_FONTS_FIRST[] =
    "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
    "<fontconfig><match target=\"pattern\"><edit name=\"color\" mode=\"assign_replace\" "
    "binding=\"strong\"><bool>false</bool></edit></match></fontconfig>";

void PreferOutlineFonts(FcPattern* pattern, gpointer) {
  FcPatternDel(pattern, FC_COLOR);
  FcPatternAddBool(pattern, FC_COLOR, FcFalse);
}

// Makes the system's fontconfig configuration with our rule at its end the process's own, before
// Pango starts fontconfig itself: FcInit would also read every file of the configurations the
// system offers but has not enabled (for their descriptions alone), and Pango's substitute
// callback would have its font map list every installed font at once. False when the
// configuration cannot be read this way; fontconfig's own start-up then finds its fallback.
bool LoadFontConfig() {
  FcConfig* config = FcConfigCreate();
  if (config == nullptr)
    return false;
  const bool loaded = FcConfigParseAndLoad(config, nullptr, FcTrue) &&
                      FcConfigParseAndLoadFromMemory(
                          config, reinterpret_cast<const FcChar8*>(OUTLINE_FONTS_FIRST), FcTrue) &&
                      FcConfigBuildFonts(config) && FcConfigSetCurrent(config);
  FcConfigDestroy(config);  // the current configuration holds its own reference
  return loaded;
}

}  // namespace

// Cairo's and Pango's objects for one PDF, and what its writer met.
struct PdfTypesetter::Cairo {
  PdfSink sink;
  bool writeFailed = false;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoFontMap* fontMap = nullptr;
  PangoContext* context = nullptr;
  PangoLayout* layout = nullptr;
  AsciiLineFont ascii;  // for the lines that need no layout
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;

  ~Cairo() {
    if (layout != nullptr)
      g_object_unref(layout);
    if (context != nullptr)
      g_object_unref(context);
    if (fontMap != nullptr)
      g_object_unref(fontMap);
    if (cr != nullptr)
      cairo_destroy(cr);
    if (surface != nullptr)
      cairo_surface_destroy(surface);
  }

  // Cairo's writer: hands each piece to the sink, and remembers the first failure.
  static cairo_status_t Write(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<Cairo*>(closure);
    if (self->writeFailed || !self->sink(data, length)) {
      self->writeFailed = true;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }
};

std::unique_ptr<PdfTypesetter> PdfTypesetter::Create(const PageGeometry& geometry,
                                                     const std::string& title, PdfSink sink,
                                                     std::string& error, Lines lines) {
  const bool ownFontConfig = LoadFontConfig();
  // Without any font Pango lays out glyphs that draw nothing: no PDF rather than an empty one.
  const FcFontSet* installed = FcConfigGetFonts(nullptr, FcSetSystem);
  if (installed == nullptr || installed->nfont == 0) {
    error = "no font is installed to typeset the text with";
    return nullptr;
  }

  auto cairo = std::make_unique<Cairo>();
  cairo->sink = std::move(sink);
  cairo->surface = cairo_pdf_surface_create_for_stream(&Cairo::Write, cairo.get(), geometry.width,
                                                       geometry.height);
  if (cairo_surface_status(cairo->surface) != CAIRO_STATUS_SUCCESS) {
    error = std::string("cannot start the PDF: ") +
            cairo_status_to_string(cairo_surface_status(cairo->surface));
    return nullptr;
  }
  if (!title.empty())
    cairo_pdf_surface_set_metadata(cairo->surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(cairo->surface, CAIRO_PDF_METADATA_CREATOR, "quillet-texttopdf");
  cairo->cr = cairo_create(cairo->surface);

  // Outlines as the font designs them: no hinting, unrounded positions, 72 units per inch.
  cairo->fontMap = pango_cairo_font_map_new();
  if (!ownFontConfig && PANGO_IS_FC_FONT_MAP(cairo->fontMap)) {
    pango_fc_font_map_set_default_substitute(PANGO_FC_FONT_MAP(cairo->fontMap), PreferOutlineFonts,
                                             nullptr, nullptr);
  }
  cairo->context = pango_font_map_create_context(cairo->fontMap);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(cairo->context, options);
  cairo_font_options_destroy(options);
  pango_cairo_context_set_resolution(cairo->context, PDF_DPI);
  pango_context_set_round_glyph_positions(cairo->context, FALSE);
  pango_cairo_update_context(cairo->cr, cairo->context);

  cairo->layout = pango_layout_new(cairo->context);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, FONT_FAMILY);
  pango_font_description_set_size(font, static_cast<gint>(FONT_POINTS * PANGO_SCALE));
  pango_layout_set_font_description(cairo->layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(cairo->layout, static_cast<int>(geometry.textWidth() * PANGO_SCALE));
  pango_layout_set_wrap(cairo->layout, PANGO_WRAP_WORD_CHAR);
  if (lines == Lines::ASCII_WITHOUT_LAYOUT)
    cairo->ascii = AsciiLineFont::Measure(cairo->layout);
  return std::unique_ptr<PdfTypesetter>(new PdfTypesetter(geometry, std::move(cairo)));
}

PdfTypesetter::PdfTypesetter(const PageGeometry& geometry, std::unique_ptr<Cairo> cairo)
    : geometry_(geometry), cairo_(std::move(cairo)) {}

PdfTypesetter::~PdfTypesetter() = default;

void PdfTypesetter::AddLine(std::string_view text) {
  // Blanks at the end draw nothing, but in a line that fits they would wrap its last word onto
  // a line of its own (a tab before the line end is up to 8 of them).
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (!AddAsciiLine(text))
    AddLaidOutLine(text);
}

// Draws the glyphs as Pango's Cairo renderer draws a run: from the current point, rounded as
// Cairo keeps it, with the text and a cluster for each character, so that it reads back as text.
bool PdfTypesetter::AddAsciiLine(std::string_view text) {
  const AsciiLineFont& font = cairo_->ascii;
  std::vector<cairo_glyph_t>& glyphs = cairo_->glyphs;
  if (!font.Glyphs(text, glyphs))
    return false;
  const AsciiLineFont::LineMetrics& metrics =
      text.empty() ? font.emptyLineMetrics() : font.lineMetrics();
  const double top = StartVisualLine(metrics.height * UNIT);
  ++asciiLines_;
  if (text.empty())
    return true;
  cairo_t* cr = cairo_->cr;
  cairo_move_to(cr, geometry_.left + metrics.x * UNIT, top + metrics.baseline * UNIT);
  double x, y;
  cairo_get_current_point(cr, &x, &y);
  for (cairo_glyph_t& glyph : glyphs) {
    glyph.x += x;
    glyph.y = y;
  }
  cairo_->clusters.resize(glyphs.size(), cairo_text_cluster_t{1, 1});
  cairo_set_scaled_font(cr, font.scaledFont());
  cairo_show_text_glyphs(cr, text.data(), static_cast<int>(text.size()), glyphs.data(),
                         static_cast<int>(glyphs.size()), cairo_->clusters.data(),
                         static_cast<int>(glyphs.size()),
                         static_cast<cairo_text_cluster_flags_t>(0));
  return true;
}

void PdfTypesetter::AddLaidOutLine(std::string_view text) {
  PangoLayout* layout = cairo_->layout;
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    PangoRectangle inLayout, ownExtents;
    pango_layout_iter_get_line_extents(iter, nullptr, &inLayout);
    pango_layout_line_get_extents(line, nullptr, &ownExtents);
    const double top = StartVisualLine(inLayout.height * UNIT);
    // The line's origin: its place in the layout (right-to-left lines are aligned right) less
    // its own extents' offset, and its baseline below the line's top.
    const double x = geometry_.left + (inLayout.x - ownExtents.x) * UNIT;
    const double baseline = top + (pango_layout_iter_get_baseline(iter) - inLayout.y) * UNIT;
    cairo_move_to(cairo_->cr, x, baseline);
    pango_cairo_show_layout_line(cairo_->cr, line);
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
}

// A visual line that does not fit goes to the next page, unless it is the page's first.
double PdfTypesetter::StartVisualLine(double height) {
  if (pageOpen_ && y_ + height > geometry_.height - geometry_.bottom && y_ > geometry_.top)
    ClosePage();
  if (!pageOpen_)
    OpenPage();
  const double top = y_;
  y_ += height;
  return top;
}

void PdfTypesetter::BreakPage() {
  if (!pageOpen_)
    OpenPage();
  ClosePage();
}

bool PdfTypesetter::Finish(std::string& error) {
  if (pageOpen_)
    ClosePage();
  if (pages_ == 0)
    BreakPage();
  cairo_surface_finish(cairo_->surface);
  const cairo_status_t status = cairo_surface_status(cairo_->surface);
  if (cairo_->writeFailed) {
    error = "cannot write the PDF";
    return false;
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    error = std::string("cannot make the PDF: ") + cairo_status_to_string(status);
    return false;
  }
  return true;
}

void PdfTypesetter::OpenPage() {
  pageOpen_ = true;
  ++pages_;
  y_ = geometry_.top;
}

void PdfTypesetter::ClosePage() {
  cairo_show_page(cairo_->cr);
  pageOpen_ = false;
}

}  // namespace quillet_printer
