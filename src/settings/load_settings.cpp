#include "settings/load_settings.h"

#include <cstring>

#include "app/quillet_app.h"
#include "app/report.h"
#include "common/text_conversion.h"
#include "platform/file_probe.h"
#include "settings/config_file.h"

namespace quillet_core {

using quillet_common::WideToUtf8;
using quillet_protocol::FieldText;
using quillet_protocol::MODULE_SETTINGS_SIZE;
using quillet_protocol::ModuleSettings;
using quillet_protocol::NormaliseSettings;
using quillet_protocol::PrintingMethod;
using quillet_protocol::SETTINGS_MAGIC;
using quillet_protocol::TerminateStringFields;

namespace {

// Copies the module's settings into the shared record; the copied bytes bring their own magic.
bool CopySettingsToRegion(SharedMem& sharedMem, const ModuleSettings& settings) {
  std::byte* record = sharedMem.Record();
  if (record == nullptr)
    return false;
  // `Record()` has already checked that this many bytes fit. The record may be unaligned, so it is
  // copied as bytes, not assigned through a pointer.
  std::memcpy(record, &settings, MODULE_SETTINGS_SIZE);
  return true;
}

// Copies a shared record marked "CORV" into the module's settings, cutting any string field
// that holds no terminator.
bool CopySettingsFromRegion(SharedMem& sharedMem, ModuleSettings& settings) {
  const std::byte* record = sharedMem.Record();
  if (record == nullptr)
    return false;
  // Compared before the copy, so a record without the mark leaves `settings` as it was.
  if (std::memcmp(record + offsetof(ModuleSettings, magic), SETTINGS_MAGIC,
                  sizeof SETTINGS_MAGIC) != 0) {
    return false;
  }
  std::memcpy(&settings, record, MODULE_SETTINGS_SIZE);
  TerminateStringFields(settings);
  return true;
}

}  // namespace

bool LoadSettings(QuilletApp& app) {
  platform::Console& console = app.ports.console;
  SharedMem& sharedMem = app.sharedMem;

  if (!app.configId.empty()) {
    if (!sharedMem.Open(app.configId)) {
      Report(console,
             "Error: Failed to open memory map for communutation (or config) using the provided "
             "id '%s'.\n",
             app.configId);
      return false;
    }
  } else if (!sharedMem.Create()) {
    Report(console, "Error: Failed to open initialize a new memory map for internal use.\n");
    return false;
  }

  if (!app.configFile.empty()) {
    // A failure here prints two lines: the loader's own, then the one below.
    if (!LoadConfigFile(app.settings, WideToUtf8(app.configFile), console, app.ports.files)) {
      Report(console, "Error: Failed to load config file '%s'.\n", app.configFile);
      return false;
    }
    // False either when the lock cannot be had or when `Record()` refuses the region; both end in
    // the same message.
    if (!sharedMem.RunLocked([&] { return CopySettingsToRegion(sharedMem, app.settings); })) {
      sharedMem.Close();
      Report(console,
             "Error: internal memory map size for settings and communication insufficient.\n");
      return false;
    }
  } else if (!sharedMem.RunLocked(
                 [&] { return CopySettingsFromRegion(sharedMem, app.settings); })) {
    Report(console, "Error: Failed to get settings from shared memory.\n");
    return false;
  }

  // Only the module's copy is normalised: a record written above keeps the values as loaded from
  // the file.
  NormaliseSettings(app.settings, app.ports.module.PathSeparator());
  return ValidateSettings(app.settings, console, app.ports.files);
}

bool ValidateSettings(const ModuleSettings& settings, platform::Console& console,
                      platform::FileProbe& files) {
  // Any other number, even one outside the enum, passes without a look at the input file.
  const auto method = static_cast<PrintingMethod>(settings.printingMethod);
  if (method != PrintingMethod::BatchConvert && method != PrintingMethod::LaunchProcessToPrint) {
    return true;
  }
  const std::u16string_view input = FieldText(settings.inputFile);
  if (FileExists(files, input))
    return true;
  // An empty path has failed `FileExists` as well; this only chooses the message.
  if (input.empty()) {
    Report(console,
           "Error: Setting input-file missing. It is required when printing-method is "
           "BatchConvert or LaunchProcessToPrint.\n");
  } else {
    Report(console, "Error: Input file to print path was not found: '%s'.\n", input);
  }
  return false;
}

bool FileExists(platform::FileProbe& files, std::u16string_view path) {
  return !path.empty() && files.CanOpenForReading(path);
}

}  // namespace quillet_core
