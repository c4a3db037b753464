/*
 * Loads a JSON configuration into a ConversionRequest by going over the same bytes twice.
 * LoadConfig reads the file once and parses it for CheckConfigTexts, which sees the texts uncut;
 * then ApplyConfigJson reads the same text into a ModuleSettings, and its fields are copied to the
 * request, strings as UTF-8. The request is written only after the checks have passed, so a
 * returned Problem leaves it as it was.
 */
#include "convert_config.h"

#include <rapidjson/document.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>

#include "common/posix/file_io.h"
#include "common/text_conversion.h"
#include "protocol/config_json.h"
#include "protocol/module_settings.h"

namespace quillet_host::convert {

namespace {

using quillet_host::ConversionRequest;
using quillet_host::PrintingMethod;

// The configuration file's texts are checked as they stand in the file, before the record's
// rules could cut them into other names.
std::optional<Problem> CheckConfigTexts(const rapidjson::Document& document,
                                        const std::string& path) {
  for (const char* key : {"input-file", "output-file", "printer-name"}) {
    const auto member = document.FindMember(key);
    // A key that is missing or holds something other than a string is no problem here;
    // ApplyConfigJson alone decides what becomes of it.
    if (member == document.MemberEnd() || !member->value.IsString())
      continue;
    const std::string_view text(member->value.GetString(), member->value.GetStringLength());
    if (auto problem = CheckRecordText(
            text, "the " + std::string(key) + " of the configuration '" + path + "'"))
      return problem;
  }
  const auto inMemory = document.FindMember("get-output-pdf-inmemory");
  if (inMemory != document.MemberEnd() && inMemory->value.IsTrue()) {
    return Problem{"the configuration '" + path +
                   "' asks for get-output-pdf-inmemory, which writes no file; use -o - for the "
                   "PDF on standard output"};
  }
  return std::nullopt;
}

}  // namespace

// The module reads no larger configuration file.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

std::optional<Problem> LoadConfig(const std::string& path, FromConfig& config) {
  // Read as the module reads it: a FIFO or a device would hang or never end.
  std::string text;
  // The branches below tell the failures apart by errno, so no other call may come between the
  // read and them.
  if (!quillet_common::posix::ReadRegularFile(path, text, nullptr, kMaxConfigBytes)) {
    if (errno == EINVAL)
      return Problem{"the configuration file '" + path + "' is not a regular file"};
    if (errno == EFBIG)
      return Problem{"the configuration file '" + path + "' is larger than 1 MiB"};
    return Problem{"cannot read the configuration file '" + path + "'"};
  }
  rapidjson::Document document;
  // The iterative parser keeps its stack on the heap, so deeply nested brackets cannot exhaust the
  // call stack.
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  // FindMember needs an object, so a valid document such as [] or 5 must be turned away before
  // CheckConfigTexts.
  if (document.HasParseError() || !document.IsObject())
    return Problem{"the configuration file '" + path + "' is not a JSON object"};
  if (auto problem = CheckConfigTexts(document, path))
    return problem;

  // The defaults go in first, because the file's values are laid over them.
  quillet_protocol::ModuleSettings settings = quillet_protocol::DefaultModuleSettings();
  quillet_protocol::ApplyConfigJson(settings, text);
  // Taking the array by reference keeps its size in the type, so only fields of exactly
  // SETTINGS_STRING_UNITS units compile here.
  const auto utf8 = [](const char16_t(&field)[quillet_protocol::SETTINGS_STRING_UNITS]) {
    return quillet_common::WideToUtf8(quillet_protocol::FieldText(field));
  };
  ConversionRequest& request = config.request;
  request.inputFile = utf8(settings.inputFile);
  request.outputFile = utf8(settings.outputFile);
  request.printerName = utf8(settings.printerName);
  request.method = static_cast<PrintingMethod>(settings.printingMethod);
  request.embedStandardFonts = settings.embedStandardFonts != 0;
  request.convertHyperlinks = settings.convertHyperlinks != 0;
  request.colorsToGrayscale = settings.colorsToGrayscale != 0;
  request.pageWidthMmBy10 = settings.pageWidthMmby10;
  request.pageHeightMmBy10 = settings.pageHeightMmby10;
  request.marginHorizontalMmBy10 = settings.pageMarginHorizontalMmby10;
  request.marginVerticalMmBy10 = settings.pageMarginVerticalMmby10;
  request.orientation = static_cast<quillet_host::Orientation>(settings.pageOrientation);
  request.scale = static_cast<quillet_host::ScaleOption>(settings.scaleOption);
  request.scalePercentage = settings.scalePercentage;
  request.scaleRows = settings.scaleRows;
  request.scaleColumns = settings.scaleColumns;
  return std::nullopt;
}

}  // namespace quillet_host::convert
