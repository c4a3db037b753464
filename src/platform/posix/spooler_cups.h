// The spooler on POSIX: the CUPS scheduler named by the usual client settings (CUPS_SERVER,
// client.conf), where each printer is a queue named after it.
#pragma once

#include "platform/spooler.h"

namespace quillet_impl::posix {

class CupsSpooler : public platform::Spooler {
 public:
  CupsSpooler() = default;

  bool PrinterExists(std::u16string_view printerName) override;
  std::unique_ptr<platform::OpenPrinter> Open(std::u16string_view printerName) override;
  bool DriverDependentFiles(std::u16string_view printerName,
                            std::vector<std::u16string>& files) override;
  bool ResetUserDefaults(std::u16string_view printerName) override;
};

}  // namespace quillet_impl::posix
