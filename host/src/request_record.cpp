/*
 * Translates a conversion request into the fixed-size record, starting from the protocol's
 * defaults. Texts are the only part that can fail: paths pass through Absolute and then SetField,
 * the printer name through SetField alone, and the first failure stops the build with its reason.
 * Numbers, enumerations and switches are copied afterwards without further checks.
 */
#include "request_record.h"

#include <filesystem>
#include <system_error>

#include "common/text_conversion.h"

namespace quillet_host::detail {

namespace {

// The host's printing methods are the record's values.
static_assert(static_cast<std::int32_t>(PrintingMethod::None) ==
              static_cast<std::int32_t>(quillet_protocol::PrintingMethod::None));
static_assert(static_cast<std::int32_t>(PrintingMethod::BatchConvert) ==
              static_cast<std::int32_t>(quillet_protocol::PrintingMethod::BatchConvert));
static_assert(static_cast<std::int32_t>(PrintingMethod::LaunchProcessToPrint) ==
              static_cast<std::int32_t>(quillet_protocol::PrintingMethod::LaunchProcessToPrint));
static_assert(static_cast<std::int32_t>(PrintingMethod::ExternalProcessToPrint) ==
              static_cast<std::int32_t>(quillet_protocol::PrintingMethod::ExternalProcessToPrint));

// Puts `text` into a string field when it fits unchanged; else says why not.
bool SetField(char16_t (&field)[quillet_protocol::SETTINGS_STRING_UNITS], const std::string& text,
              const char* what, std::string& error) {
  // Needs its own check: a 0 byte is valid UTF-8 and would pass the comparison below.
  if (text.find('\0') != std::string::npos) {
    error = std::string("the ") + what + " holds a 0 byte";
    return false;
  }
  const std::u16string wide = quillet_common::Utf8ToWide(text);
  // Converting there and back shows whether anything was lost: input that is not valid UTF-8 does
  // not come back as the same bytes.
  if (quillet_common::WideToUtf8(wide) != text) {
    error = std::string("the ") + what + " is not valid UTF-8";
    return false;
  }
  // Refuses a text that would fill the field completely, so one unit stays free after the longest
  // text. Units are counted, not bytes or characters: a character outside the basic plane takes 4
  // bytes in UTF-8 but 2 units here.
  if (wide.size() >= quillet_protocol::SETTINGS_STRING_UNITS) {
    error = std::string("the ") + what + " is longer than " +
            std::to_string(quillet_protocol::SETTINGS_STRING_UNITS - 1) + " UTF-16 code units";
    return false;
  }
  quillet_protocol::SetFieldText(field, wide);
  return true;
}

// The absolute form of a path, relative ones taken from the current directory.
bool Absolute(const std::string& path, std::string& absolute, const char* what,
              std::string& error) {
  // An empty path is not an error and stays empty, rather than being resolved against the current
  // directory.
  if (path.empty()) {
    absolute.clear();
    return true;
  }
  std::error_code ec;
  // Works on the text of the path, so the file need not exist yet, as an output file often does
  // not.
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) {
    error = std::string("the ") + what + " cannot be made absolute: " + ec.message();
    return false;
  }
  absolute = full.string();
  return true;
}

}  // namespace

bool BuildRecord(const ConversionRequest& request, quillet_protocol::ModuleSettings& record,
                 std::string& error) {
  // Fields that are not assigned below keep their default values.
  record = quillet_protocol::DefaultModuleSettings();
  std::string input, output;
  // The paths are made absolute before they are stored, so the length limit applies to the full
  // path: a short relative name can still be refused in a deep folder. On failure the record may
  // be partly filled and must not be used.
  if (!Absolute(request.inputFile, input, "input file path", error) ||
      !Absolute(request.outputFile, output, "output file path", error) ||
      !SetField(record.inputFile, input, "input file path", error) ||
      !SetField(record.outputFile, output, "output file path", error) ||
      !SetField(record.printerName, request.printerName, "printer name", error)) {
    return false;
  }
  record.getOutputPdfInmemory = request.outputInMemory ? 1 : 0;
  // A plain cast is enough because the assertions above stop the build when the two enumerations
  // differ in one of the checked values.
  record.printingMethod = static_cast<std::int32_t>(request.method);
  record.embedStandardFonts = request.embedStandardFonts ? 1 : 0;
  record.convertHyperlinks = request.convertHyperlinks ? 1 : 0;
  record.colorsToGrayscale = request.colorsToGrayscale ? 1 : 0;
  record.pageWidthMmby10 = request.pageWidthMmBy10;
  record.pageHeightMmby10 = request.pageHeightMmBy10;
  record.pageMarginHorizontalMmby10 = request.marginHorizontalMmBy10;
  record.pageMarginVerticalMmby10 = request.marginVerticalMmBy10;
  record.pageOrientation = static_cast<std::int32_t>(request.orientation);
  record.scaleOption = static_cast<std::int32_t>(request.scale);
  record.scalePercentage = request.scalePercentage;
  record.scaleRows = request.scaleRows;
  record.scaleColumns = request.scaleColumns;
  return true;
}

}  // namespace quillet_host::detail
