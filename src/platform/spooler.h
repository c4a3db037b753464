// Spooler port: what the module asks the print system about its PDF printer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet_core::platform {

// An open printer, for the length of one operation.
class OpenPrinter {
 public:
  virtual ~OpenPrinter() = default;  // closes the printer

  // Whether the spooler still holds the job: its information can be fetched exactly while it
  // exists.
  virtual bool JobExists(std::int32_t jobId) = 0;
};

class Spooler {
 public:
  virtual ~Spooler() = default;

  // True when the printer of that name can be opened now.
  virtual bool PrinterExists(std::u16string_view printerName) = 0;

  // Opens the printer; null when it cannot be opened.
  virtual std::unique_ptr<OpenPrinter> Open(std::u16string_view printerName) = 0;

  // The dependent files of the printer's driver, in the driver's order; false when the printer
  // cannot be opened or its driver's description cannot be read.
  virtual bool DriverDependentFiles(std::u16string_view printerName,
                                    std::vector<std::u16string>& files) = 0;

  // Makes the current user's default settings of the printer those of the printer itself and
  // tells whoever keeps a copy; false when the printer cannot be opened or the reset fails.
  virtual bool ResetUserDefaults(std::u16string_view printerName) = 0;
};

}  // namespace quillet_core::platform
