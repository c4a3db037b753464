#include "protocol/config_json.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/text_conversion.h"

namespace quillet_protocol {

using quillet_common::Utf8ToWide;
namespace {

// Iterative parsing keeps the stack flat however deeply the text nests; everything else is the
// strict default.
constexpr unsigned kConfigParseFlags = rapidjson::kParseIterativeFlag;

using JsonValue = rapidjson::Value;

// The root's first member named `key` (names compared byte for byte), or null when absent.
const JsonValue* FindKey(const JsonValue& root, std::string_view key) {
  const JsonValue name(rapidjson::StringRef(key.data(), key.size()));
  const auto member = root.FindMember(name);
  return member == root.MemberEnd() ? nullptr : &member->value;
}

// Boolean keys: 1 for JSON true, 0 for every other value.
void ApplyBool(const JsonValue& root, std::string_view key, std::uint8_t& field) {
  if (const JsonValue* value = FindKey(root, key))
    field = value->IsTrue() ? 1 : 0;
}

// Integer keys: only a JSON integer within the signed 32-bit range is stored.
void ApplyInt(const JsonValue& root, std::string_view key, std::int32_t& field) {
  const JsonValue* value = FindKey(root, key);
  if (value != nullptr && value->IsInt())
    field = value->GetInt();
}

// Millimetre keys: the value times 10, only into a field still 0, and only when the product
// stays within the signed 32-bit range.
void ApplyMillimetres(const JsonValue& root, std::string_view key, std::int32_t& field) {
  const JsonValue* value = FindKey(root, key);
  if (value == nullptr || !value->IsInt() || field != 0)
    return;
  const std::int64_t tenths = static_cast<std::int64_t>(value->GetInt()) * 10;
  if (tenths < std::numeric_limits<std::int32_t>::min() ||
      tenths > std::numeric_limits<std::int32_t>::max()) {
    return;
  }
  field = static_cast<std::int32_t>(tenths);
}

// String keys: a JSON string, converted to UTF-16 and cut to the field (at its first 0 too).
void ApplyString(const JsonValue& root, std::string_view key,
                 char16_t (&field)[SETTINGS_STRING_UNITS]) {
  const JsonValue* value = FindKey(root, key);
  if (value == nullptr || !value->IsString())
    return;
  SetFieldText(field, Utf8ToWide(std::string_view(value->GetString(), value->GetStringLength())));
}

}  // namespace

void ApplyConfigJson(ModuleSettings& settings, std::string_view text) {
  // The text ends at its first 0 byte, as a 0-terminated text would. A plain memory stream is
  // used so that, as with a 0-terminated parse, a byte-order mark is not skipped.
  text = text.substr(0, text.find('\0'));
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Document document;
  document.ParseStream<kConfigParseFlags, rapidjson::UTF8<>>(stream);
  // A failed parse leaves the document null; a root that is not an object is treated the same.
  if (document.HasParseError() || !document.IsObject())
    return;

  ApplyBool(document, "get-output-pdf-inmemory", settings.getOutputPdfInmemory);
  ApplyString(document, "printer-name", settings.printerName);
  ApplyString(document, "output-file", settings.outputFile);
  ApplyString(document, "input-file", settings.inputFile);
  ApplyInt(document, "printing-method", settings.printingMethod);
  ApplyBool(document, "embed-standard-fonts", settings.embedStandardFonts);
  ApplyBool(document, "colors-to-grayscale", settings.colorsToGrayscale);
  ApplyBool(document, "convert-hyperlinks", settings.convertHyperlinks);
  ApplyInt(document, "page-width-mmby10", settings.pageWidthMmby10);
  ApplyInt(document, "page-height-mmby10", settings.pageHeightMmby10);
  ApplyInt(document, "page-margin-horizontal-mmby10", settings.pageMarginHorizontalMmby10);
  ApplyInt(document, "page-margin-vertical-mmby10", settings.pageMarginVerticalMmby10);
  ApplyMillimetres(document, "page-width", settings.pageWidthMmby10);
  ApplyMillimetres(document, "page-height", settings.pageHeightMmby10);
  ApplyMillimetres(document, "page-margin-horizontal", settings.pageMarginHorizontalMmby10);
  ApplyMillimetres(document, "page-margin-vertical", settings.pageMarginVerticalMmby10);
  ApplyInt(document, "page-orientation", settings.pageOrientation);
  ApplyInt(document, "scale-option", settings.scaleOption);
  ApplyInt(document, "scale-percentage", settings.scalePercentage);
  ApplyInt(document, "scale-rows", settings.scaleRows);
  ApplyInt(document, "scale-columns", settings.scaleColumns);
}

}  // namespace quillet_protocol
