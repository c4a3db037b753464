// The spooler on POSIX: the CUPS scheduler named by the usual client settings (CUPS_SERVER,
// client.conf), where each printer is a queue named after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The values of the `*QuilletDriverFile: "..."` lines of a PPD's text, in order.
std::vector<std::string> PpdDriverFiles(std::string_view ppd);

// The lpoptions text with the options of the queue's own entry removed: a "Dest" line for it
// goes away, a "Default" line keeps only the choice of the default printer. Instances and other
// queues are left byte for byte. `changed` tells whether anything was removed.
std::string WithoutQueueOptions(std::string_view lpoptions, std::string_view queue, bool& changed);

}  // namespace quillet_impl::posix
