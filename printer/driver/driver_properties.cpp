/*
 * One constant table drives the whole property set: it gives a fresh PropertyValues its defaults,
 * fixes the order in which FileLines writes, and tells ReadFileLines which names and types to
 * accept. Reading goes line by line through ReadLine, which parses a value by its property's type
 * and stores it only when it is valid. Escape and Unescape are a pair, so a text with line breaks
 * survives the trip through one line. Layout copies the page values out for a job.
 */
#include "driver_properties.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/text_conversion.h"
#include "protocol/dispids.h"

namespace quillet_printer {
namespace {

namespace id = quillet_protocol::dispid;

// A property of the table, of the type the protocol gives its DISPID.
consteval PropertyInfo Property(std::int32_t dispid, std::string_view fileName,
                                std::int32_t defaultValue) {
  // A DISPID without a protocol type stops the build here, because value() on an empty optional
  // cannot be evaluated at compile time.
  return {dispid, id::PropertyTypeOf(dispid).value(), fileName, defaultValue};
}

// A new row needs the 17 raised too. Ids and file names must stay unique, since lookups take the
// first match, and renaming a file name makes lines saved under the old one be skipped.
constexpr std::array<PropertyInfo, 17> PROPERTIES = {
    Property(id::PAPER_CODE, "paper-code", quillet_protocol::PAPER_CODE_LETTER),
    Property(id::PAPER_WIDTH, "paper-width", quillet_protocol::LETTER_WIDTH_MMBY10),
    Property(id::PAPER_HEIGHT, "paper-height", quillet_protocol::LETTER_HEIGHT_MMBY10),
    Property(id::ORIENTATION, "orientation", 0),
    Property(id::OUTPUT_FILE, "output-file", 0),
    Property(id::MARGIN_HORIZONTAL, "margin-horizontal", 0),
    Property(id::MARGIN_VERTICAL, "margin-vertical", 0),
    Property(id::OPTION_60, "option-60", 0),
    Property(id::SCALE_OPTION, "scale-option", 0),
    Property(id::SCALE_PERCENTAGE, "scale-percentage", 100),
    Property(id::SCALE_ROWS, "scale-rows", 1),
    Property(id::SCALE_COLUMNS, "scale-columns", 1),
    Property(id::FIT_PAPER_CODE, "fit-paper-code", quillet_protocol::PAPER_CODE_LETTER),
    Property(id::FIT_PAPER_WIDTH, "fit-paper-width", quillet_protocol::LETTER_WIDTH_MMBY10),
    Property(id::FIT_PAPER_HEIGHT, "fit-paper-height", quillet_protocol::LETTER_HEIGHT_MMBY10),
    Property(id::OPTION_123, "option-123", 0),
    Property(id::IN_MEMORY_OUTPUT, "in-memory-output", 0),
};

// `text` with '\\', line feed and carriage return written as escapes, so that it stays one line.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash itself is doubled so that C:\new is written as C:\\new and does not come back
    // with a line feed in it.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// The text that Escape wrote; false for an unknown or unfinished escape.
bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a text that ends in a lone backslash is
    // refused. After a false return `out` may hold part of the text.
    if (++i == text.size())
      return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Parses a whole decimal number that fits the property's type.
bool ParseNumber(std::string_view text, PropertyType type, std::int32_t& value) {
  std::int32_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The end check refuses trailing characters, as in "12mm"; ec covers an empty text and a number
  // too large for 32 bits. `value` is untouched on failure.
  if (ec != std::errc() || end != text.data() + text.size())
    return false;
  // I2 values are held in 32 bits as well, so their range is checked apart: 40000 passes as I4 but
  // not as I2.
  if (type == PropertyType::I2 && (parsed < std::numeric_limits<std::int16_t>::min() ||
                                   parsed > std::numeric_limits<std::int16_t>::max())) {
    return false;
  }
  value = parsed;
  return true;
}

// Takes one "name=value" line's value into `values` when it is valid.
void ReadLine(std::string_view line, PropertyValues& values) {
  // Only the first '=' separates, so a text value may contain more of them:
  // "output-file=/tmp/a=b.pdf" gives "/tmp/a=b.pdf".
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return;
  const std::string_view name = line.substr(0, equals);
  const std::string_view value = line.substr(equals + 1);
  const auto* property = std::find_if(PROPERTIES.begin(), PROPERTIES.end(),
                                      [&](const PropertyInfo& p) { return p.fileName == name; });
  if (property == PROPERTIES.end())
    return;
  switch (property->type) {
    case PropertyType::I2:
    case PropertyType::I4: {
      std::int32_t number = 0;
      if (ParseNumber(value, property->type, number))
        values.SetNumber(property->dispid, number);
      break;
    }
    case PropertyType::Bool:
      if (value == "true" || value == "false")
        values.SetNumber(property->dispid, value == "true" ? 1 : 0);
      break;
    case PropertyType::Text: {
      std::string text;
      if (Unescape(value, text) && text.find('\0') == std::string::npos)
        values.SetText(property->dispid, quillet_common::Utf8ToWide(text));
      break;
    }
  }
}

}  // namespace

std::span<const PropertyInfo> AllProperties() {
  return PROPERTIES;
}

// The pointer leads into the constant table, so it stays valid and is not the caller's to free.
const PropertyInfo* FindProperty(std::int32_t dispid) {
  const auto* found = std::find_if(PROPERTIES.begin(), PROPERTIES.end(),
                                   [&](const PropertyInfo& p) { return p.dispid == dispid; });
  return found == PROPERTIES.end() ? nullptr : found;
}

PropertyValues::PropertyValues() {
  // Each property gets an entry in exactly one of the two maps, chosen by its type.
  for (const PropertyInfo& property : PROPERTIES) {
    if (property.type == PropertyType::Text) {
      texts_[property.dispid] = u"";
    } else {
      numbers_[property.dispid] = property.defaultValue;
    }
  }
}

std::int32_t PropertyValues::Number(std::int32_t dispid) const {
  const auto found = numbers_.find(dispid);
  return found == numbers_.end() ? 0 : found->second;
}

// Checks neither the DISPID nor the range; ReadLine does both before it calls this.
void PropertyValues::SetNumber(std::int32_t dispid, std::int32_t value) {
  numbers_[dispid] = value;
}

const std::u16string& PropertyValues::Text(std::int32_t dispid) const {
  // Static, so that the reference returned for an unknown DISPID outlives the call.
  static const std::u16string empty;
  const auto found = texts_.find(dispid);
  return found == texts_.end() ? empty : found->second;
}

void PropertyValues::SetText(std::int32_t dispid, std::u16string value) {
  texts_[dispid] = std::move(value);
}

// A copy: later changes to the properties do not reach a layout already taken. Values pass through
// unchecked.
LayoutSettings PropertyValues::Layout() const {
  LayoutSettings layout;
  layout.paperCode = Number(id::PAPER_CODE);
  layout.paperWidth = Number(id::PAPER_WIDTH);
  layout.paperHeight = Number(id::PAPER_HEIGHT);
  layout.orientation = Number(id::ORIENTATION);
  layout.marginHorizontal = Number(id::MARGIN_HORIZONTAL);
  layout.marginVertical = Number(id::MARGIN_VERTICAL);
  layout.scaleOption = Number(id::SCALE_OPTION);
  layout.scalePercentage = Number(id::SCALE_PERCENTAGE);
  layout.rows = Number(id::SCALE_ROWS);
  layout.columns = Number(id::SCALE_COLUMNS);
  layout.fitPaperCode = Number(id::FIT_PAPER_CODE);
  layout.fitPaperWidth = Number(id::FIT_PAPER_WIDTH);
  layout.fitPaperHeight = Number(id::FIT_PAPER_HEIGHT);
  return layout;
}

std::string PropertyValues::FileLines() const {
  std::string lines;
  for (const PropertyInfo& property : PROPERTIES) {
    lines += property.fileName;
    lines += '=';
    switch (property.type) {
      case PropertyType::I2:
      case PropertyType::I4:
        lines += std::to_string(Number(property.dispid));
        break;
      case PropertyType::Bool:
        lines += Number(property.dispid) != 0 ? "true" : "false";
        break;
      case PropertyType::Text:
        // Escaping after the conversion is sound because no byte of a multi-byte UTF-8 character
        // equals a backslash or line break.
        lines += Escape(quillet_common::WideToUtf8(Text(property.dispid)));
        break;
    }
    lines += '\n';
  }
  return lines;
}

// Properties that the text does not name keep their present values; when a name occurs twice, the
// last valid line wins.
void PropertyValues::ReadFileLines(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final line feed the rest of the text is the last line, and removing all of it ends
    // the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Accepts CRLF files. A carriage return belonging to a text is stored escaped, so this cannot
    // cut it off.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.starts_with('['))
      return;  // the key's own values end where its first subkey begins
    if (line.starts_with('#'))
      continue;
    ReadLine(line, *this);
  }
}

}  // namespace quillet_printer
