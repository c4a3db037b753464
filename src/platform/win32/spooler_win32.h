// Spooler on Windows: printers by name through OpenPrinterW, the driver's dependent files
// (level 3), job presence (GetJobW level 1) and the per-user defaults (level 8 to level 9).
#pragma once

#include "platform/spooler.h"

namespace quillet_core::win32 {

// How long the settings-change broadcast waits for each top-level window.
inline constexpr unsigned DEVMODE_BROADCAST_TIMEOUT_MS = 1000;

class Win32Spooler : public platform::Spooler {
 public:
  bool PrinterExists(std::u16string_view printerName) override;
  std::unique_ptr<platform::OpenPrinter> Open(std::u16string_view printerName) override;
  bool DriverDependentFiles(std::u16string_view printerName,
                            std::vector<std::u16string>& files) override;
  bool ResetUserDefaults(std::u16string_view printerName) override;
};

// The entries of a list of 0-terminated strings ended by an empty one (null: no entries).
std::vector<std::u16string> SplitMultiString(const wchar_t* list);

}  // namespace quillet_core::win32
