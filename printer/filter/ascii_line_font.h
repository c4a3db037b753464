// What Pango makes of a line of printable ASCII in a layout's font, learnt once from Pango, so
// that such lines can be drawn without laying each one out: most lines of a plain text are
// nothing else, and Pango's layout of them is most of the filter's time.
//
// Pango sets such a line as one run in the first font of the layout's font set, each character
// as that font's own glyph at that glyph's advance, whenever the font is monospace and its
// OpenType tables do nothing to ASCII text (no substitution that makes another glyph out of
// ASCII glyphs, no kerning or other positioning that does not need a mark). Measure() checks
// all of this, on Pango's own layout of every printable ASCII character, on Cairo's glyphs for
// them, and on the font's tables as HarfBuzz reads them; a character that fails is left to
// Pango, and a font that fails leaves every line to Pango.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <array>
#include <string_view>
#include <vector>

namespace quillet_printer {

class AsciiLineFont {
 public:
  // Learns from `layout` (its context, font and width; its text is replaced).
  static AsciiLineFont Measure(PangoLayout* layout);
  AsciiLineFont() = default;
  ~AsciiLineFont();
  AsciiLineFont(AsciiLineFont&& other) noexcept;
  AsciiLineFont& operator=(AsciiLineFont&& other) noexcept;
  AsciiLineFont(const AsciiLineFont&) = delete;
  AsciiLineFont& operator=(const AsciiLineFont&) = delete;

  // Where a line sits, in Pango units, as Pango's layout iterator gives it: its logical height,
  // its baseline below its top, and its origin's distance from the layout's left edge.
  struct LineMetrics {
    int height = 0, baseline = 0, x = 0;
  };

  // Fills `glyphs` with the glyphs of `text`, each at its advance's distance from the one before
  // it, the first at x = 0, all on y = 0; false when Pango must lay the line out: a character
  // that is not printable ASCII or not in the font, or a line that does not fit the layout's
  // width. An empty line is such a line, without glyphs.
  bool Glyphs(std::string_view text, std::vector<cairo_glyph_t>& glyphs) const;
  // The font to draw the glyphs with; null when no line can be drawn this way.
  cairo_scaled_font_t* scaledFont() const { return scaledFont_; }
  const LineMetrics& lineMetrics() const { return line_; }
  const LineMetrics& emptyLineMetrics() const { return emptyLine_; }

 private:
  static constexpr char FIRST = 0x20, LAST = 0x7E;
  static constexpr int COUNT = LAST - FIRST + 1;

  cairo_scaled_font_t* scaledFont_ = nullptr;  // a reference of ours
  std::array<unsigned long, COUNT> glyph_{};   // 0: the character is left to Pango
  int advance_ = 0;                            // every glyph's, in Pango units
  int width_ = 0;                              // the layout's, in Pango units
  LineMetrics line_, emptyLine_;
};

}  // namespace quillet_printer
