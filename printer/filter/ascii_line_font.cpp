#include "ascii_line_font.h"

#include <hb-ot.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet_printer {
namespace {

// Holds one reference to a GObject, a HarfBuzz set or a Cairo glyph array.
template <typename T, void (*Release)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* object) : p(object) {}
  ~Owned() {
    if (p != nullptr)
      Release(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
void UnrefLayout(PangoLayout* layout) {
  g_object_unref(layout);
}
void UnrefFont(PangoFont* font) {
  g_object_unref(font);
}
using LayoutRef = Owned<PangoLayout, UnrefLayout>;
using FontRef = Owned<PangoFont, UnrefFont>;
using SetRef = Owned<hb_set_t, hb_set_destroy>;
using CairoGlyphs = Owned<cairo_glyph_t, cairo_glyph_free>;

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// How Pango places `text` as the layout's only visual line; nothing when it is more than one.
std::optional<AsciiLineFont::LineMetrics> MeasureLine(PangoLayout* layout,
                                                      const std::string& text) {
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (pango_layout_get_line_count(layout) != 1)
    return std::nullopt;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  PangoRectangle inLayout, ownExtents;
  pango_layout_iter_get_line_extents(iter, nullptr, &inLayout);
  pango_layout_line_get_extents(pango_layout_iter_get_line_readonly(iter), nullptr, &ownExtents);
  AsciiLineFont::LineMetrics metrics;
  metrics.height = inLayout.height;
  metrics.baseline = pango_layout_iter_get_baseline(iter) - inLayout.y;
  metrics.x = inLayout.x - ownExtents.x;
  pango_layout_iter_free(iter);
  return metrics;
}

bool SameMetrics(const AsciiLineFont::LineMetrics& a, const AsciiLineFont::LineMetrics& b) {
  return a.height == b.height && a.baseline == b.baseline && a.x == b.x;
}

// A character as Pango sets it: its run's font, its glyph and advance, and the run's language.
struct SetCharacter {
  PangoFont* font = nullptr;
  PangoLanguage* language = nullptr;
  unsigned long glyph = 0;
  int advance = 0;
};

// Each character of `text` (single bytes) as Pango sets it on one unwrapped line; a character
// that is not its own glyph, on its own, without offsets, has no font.
std::vector<SetCharacter> SetCharacters(PangoLayout* unwrapped, const std::string& text) {
  std::vector<SetCharacter> set(text.size());
  pango_layout_set_text(unwrapped, text.data(), static_cast<int>(text.size()));
  if (pango_layout_get_line_count(unwrapped) != 1)
    return set;
  for (GSList* l = pango_layout_get_line_readonly(unwrapped, 0)->runs; l != nullptr; l = l->next) {
    const auto* run = static_cast<PangoGlyphItem*>(l->data);
    const PangoItem* item = run->item;
    const PangoGlyphString* glyphs = run->glyphs;
    const bool plain = item->analysis.level == 0 && item->length == item->num_chars &&
                       glyphs->num_glyphs == item->num_chars && run->y_offset == 0 &&
                       run->start_x_offset == 0 && run->end_x_offset == 0;
    if (!plain)
      continue;
    for (int i = 0; i < glyphs->num_glyphs; ++i) {
      const PangoGlyphInfo& info = glyphs->glyphs[i];
      if (glyphs->log_clusters[i] != i || info.geometry.x_offset != 0 ||
          info.geometry.y_offset != 0 || info.glyph == 0 || info.glyph == PANGO_GLYPH_EMPTY ||
          (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0)
        continue;
      set[static_cast<std::size_t>(item->offset + i)] = SetCharacter{
          item->analysis.font, item->analysis.language, info.glyph, info.geometry.width};
    }
  }
  return set;
}

// The lookups of the features in `table` other than those that attach marks to what is before
// them, which act only where there is a mark.
void LookupsNotOnlyForMarks(hb_face_t* face, hb_tag_t table, hb_set_t* notOnlyForMarks) {
  std::vector<hb_tag_t> tags;
  hb_tag_t page[64];
  unsigned int count = 0;
  do {
    count = G_N_ELEMENTS(page);
    hb_ot_layout_table_get_feature_tags(face, table, static_cast<unsigned int>(tags.size()), &count,
                                        page);
    tags.insert(tags.end(), page, page + count);
  } while (count == G_N_ELEMENTS(page));
  std::erase_if(tags, [](hb_tag_t tag) {
    return tag == HB_TAG('m', 'a', 'r', 'k') || tag == HB_TAG('m', 'k', 'm', 'k');
  });
  if (tags.empty())
    return;
  tags.push_back(HB_TAG_NONE);
  hb_ot_layout_collect_lookups(face, table, nullptr, nullptr, tags.data(), notOnlyForMarks);
}

// Whether the font's tables leave text of `asciiGlyphs` as it is when HarfBuzz shapes it for
// Pango (the font's features, `script` in `language`, left to right): no substitution makes a
// glyph outside them, and no positioning acts on them but mark attachment.
bool TablesLeaveAsciiAlone(PangoFont* font, PangoLanguage* language, hb_script_t script,
                           const hb_set_t* asciiGlyphs) {
  hb_face_t* face = hb_font_get_face(pango_font_get_hb_font(font));
  // Tables that HarfBuzz would shape with instead of, or beside, those checked here.
  for (const hb_tag_t tag : {HB_TAG('m', 'o', 'r', 'x'), HB_TAG('m', 'o', 'r', 't'),
                             HB_TAG('k', 'e', 'r', 'x'), HB_TAG('k', 'e', 'r', 'n')}) {
    hb_blob_t* blob = hb_face_reference_table(face, tag);
    const bool present = hb_blob_get_length(blob) > 0;
    hb_blob_destroy(blob);
    if (present)
      return false;
  }
  hb_feature_t features[32];
  guint featureCount = 0;
  pango_font_get_features(font, features, G_N_ELEMENTS(features), &featureCount);
  hb_segment_properties_t props = HB_SEGMENT_PROPERTIES_DEFAULT;
  props.direction = HB_DIRECTION_LTR;
  props.script = script;
  props.language = hb_language_from_string(pango_language_to_string(language), -1);
  hb_shape_plan_t* plan =
      hb_shape_plan_create_cached(face, &props, features, featureCount, nullptr);

  SetRef substitutions(hb_set_create());
  hb_ot_shape_plan_collect_lookups(plan, HB_OT_TAG_GSUB, substitutions.p);
  SetRef reachable(hb_set_copy(asciiGlyphs));
  hb_ot_layout_lookups_substitute_closure(face, substitutions.p, reachable.p);
  bool alone = hb_set_is_equal(reachable.p, asciiGlyphs);

  SetRef positionings(hb_set_create()), notOnlyForMarks(hb_set_create());
  hb_ot_shape_plan_collect_lookups(plan, HB_OT_TAG_GPOS, positionings.p);
  LookupsNotOnlyForMarks(face, HB_OT_TAG_GPOS, notOnlyForMarks.p);
  hb_set_intersect(positionings.p, notOnlyForMarks.p);
  SetRef input(hb_set_create());
  for (hb_codepoint_t lookup = HB_SET_VALUE_INVALID;
       alone && hb_set_next(positionings.p, &lookup);) {
    hb_set_clear(input.p);
    hb_ot_layout_lookup_collect_glyphs(face, HB_OT_TAG_GPOS, lookup, nullptr, input.p, nullptr,
                                       nullptr);
    hb_set_intersect(input.p, asciiGlyphs);
    alone = hb_set_is_empty(input.p);
  }
  hb_shape_plan_destroy(plan);
  return alone;
}

}  // namespace

AsciiLineFont AsciiLineFont::Measure(PangoLayout* layout) {
  AsciiLineFont measured;
  std::string all, common;
  for (char c = FIRST; c <= LAST; ++c) {
    all += c;
    if (!IsLetter(c))
      common += c;
  }

  // The font Pango picks for the layout's font description.
  PangoContext* context = pango_layout_get_context(layout);
  PangoFontDescription* description =
      pango_font_description_copy(pango_context_get_font_description(context));
  if (const PangoFontDescription* own = pango_layout_get_font_description(layout))
    pango_font_description_merge(description, own, TRUE);
  FontRef font(pango_context_load_font(context, description));
  pango_font_description_free(description);
  if (font.p == nullptr || !PANGO_IS_CAIRO_FONT(font.p))
    return measured;
  // A font that says it is monospace (asking Pango for its family would list every font).
  int spacing = FC_PROPORTIONAL;
  if (!PANGO_IS_FC_FONT(font.p) ||
      FcPatternGetInteger(pango_fc_font_get_pattern(PANGO_FC_FONT(font.p)), FC_SPACING, 0,
                          &spacing) != FcResultMatch ||
      spacing < FC_DUAL)
    return measured;
  cairo_scaled_font_t* scaledFont = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font.p));
  if (scaledFont == nullptr || cairo_scaled_font_status(scaledFont) != CAIRO_STATUS_SUCCESS)
    return measured;

  // Pango's glyphs for every character, in a line with letters (Latin) and in one without
  // (Common script, which Pango may set in another font); Cairo's glyphs from the font's
  // character map, which they must be.
  LayoutRef unwrapped(pango_layout_copy(layout));
  pango_layout_set_width(unwrapped.p, -1);
  const std::vector<SetCharacter> inLatin = SetCharacters(unwrapped.p, all);
  const std::vector<SetCharacter> inCommon = SetCharacters(unwrapped.p, common);
  cairo_glyph_t* mappedGlyphs = nullptr;
  int mappedCount = 0;
  if (cairo_scaled_font_text_to_glyphs(scaledFont, 0, 0, all.data(), static_cast<int>(all.size()),
                                       &mappedGlyphs, &mappedCount, nullptr, nullptr,
                                       nullptr) != CAIRO_STATUS_SUCCESS)
    return measured;
  const CairoGlyphs mapped(mappedGlyphs);
  if (mappedCount != COUNT)
    return measured;

  PangoLanguage* latinLanguage = nullptr;
  PangoLanguage* commonLanguage = nullptr;
  SetRef asciiGlyphs(hb_set_create());
  for (int i = 0, j = 0; i < COUNT; ++i) {
    const SetCharacter& set = inLatin[static_cast<std::size_t>(i)];
    bool usable = set.font == font.p && set.glyph == mapped.p[i].index;
    if (!IsLetter(all[static_cast<std::size_t>(i)])) {
      const SetCharacter& alone = inCommon[static_cast<std::size_t>(j++)];
      usable = usable && alone.font == font.p && alone.glyph == set.glyph &&
               alone.advance == set.advance;
      if (usable)
        commonLanguage = alone.language;
    } else if (usable) {
      latinLanguage = set.language;
    }
    if (!usable)
      continue;
    // Monospace: every glyph as wide as the first one.
    if (measured.advance_ == 0)
      measured.advance_ = set.advance;
    if (set.advance != measured.advance_ || set.advance <= 0)
      continue;
    measured.glyph_[static_cast<std::size_t>(i)] = set.glyph;
    hb_set_add(asciiGlyphs.p, static_cast<hb_codepoint_t>(set.glyph));
  }
  if (latinLanguage == nullptr || commonLanguage == nullptr ||
      !TablesLeaveAsciiAlone(font.p, latinLanguage, HB_SCRIPT_LATIN, asciiGlyphs.p) ||
      !TablesLeaveAsciiAlone(font.p, commonLanguage, HB_SCRIPT_COMMON, asciiGlyphs.p))
    return measured;

  // Where Pango puts such lines, with letters, without and empty, in the layout itself.
  std::string letters, others;
  for (int i = 0; i < COUNT; ++i) {
    const char c = all[static_cast<std::size_t>(i)];
    if (measured.glyph_[static_cast<std::size_t>(i)] != 0 && c != ' ')
      (IsLetter(c) ? letters : others) += c;
  }
  const auto line = MeasureLine(layout, letters.substr(0, 1) + others.substr(0, 1));
  const auto commonLine = MeasureLine(layout, others.substr(0, 1));
  const auto emptyLine = MeasureLine(layout, "");
  if (letters.empty() || others.empty() || !line || !commonLine || !emptyLine ||
      !SameMetrics(*line, *commonLine))
    return measured;
  measured.line_ = *line;
  measured.emptyLine_ = *emptyLine;
  measured.width_ = pango_layout_get_width(layout);
  measured.scaledFont_ = cairo_scaled_font_reference(scaledFont);
  return measured;
}

AsciiLineFont::~AsciiLineFont() {
  if (scaledFont_ != nullptr)
    cairo_scaled_font_destroy(scaledFont_);
}

AsciiLineFont::AsciiLineFont(AsciiLineFont&& other) noexcept
    : scaledFont_(std::exchange(other.scaledFont_, nullptr)),
      glyph_(other.glyph_),
      advance_(other.advance_),
      width_(other.width_),
      line_(other.line_),
      emptyLine_(other.emptyLine_) {}

AsciiLineFont& AsciiLineFont::operator=(AsciiLineFont&& other) noexcept {
  if (this != &other) {
    if (scaledFont_ != nullptr)
      cairo_scaled_font_destroy(scaledFont_);
    scaledFont_ = std::exchange(other.scaledFont_, nullptr);
    glyph_ = other.glyph_;
    advance_ = other.advance_;
    width_ = other.width_;
    line_ = other.line_;
    emptyLine_ = other.emptyLine_;
  }
  return *this;
}

bool AsciiLineFont::Glyphs(std::string_view text, std::vector<cairo_glyph_t>& glyphs) const {
  glyphs.clear();
  if (scaledFont_ == nullptr)
    return false;
  // Pango breaks a line only where it is wider than the layout; stay clear of the edge case.
  if (static_cast<long long>(text.size()) * advance_ >= width_)
    return false;
  int x = 0;  // in Pango units, as Pango adds up the advances
  for (const char c : text) {
    if (c < FIRST || c > LAST)
      return false;
    const unsigned long glyph = glyph_[static_cast<std::size_t>(c - FIRST)];
    if (glyph == 0)
      return false;
    glyphs.push_back(cairo_glyph_t{glyph, static_cast<double>(x) / PANGO_SCALE, 0});
    x += advance_;
  }
  return true;
}

}  // namespace quillet_printer
