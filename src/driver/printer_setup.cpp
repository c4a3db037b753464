#include "driver/printer_setup.h"

#include "app/quillet_app.h"
#include "app/report.h"
#include "driver/printer_installation.h"

namespace quillet_impl {

bool SetUpPrinterAndDriver(QuilletApp& app) {
  const std::u16string_view printerName = FieldText(app.settings.printerName);
  if (!InstallPrinterIfMissing(app.ports, printerName)) {
    Report(app.ports.console, "Error: Failed to install printer '%s'.\n", printerName);
    return false;
  }
  // No driver library answers yet: loading the driver object is the next stage to be built.
  Report(app.ports.console, "Error: Failed to initialize Zendrel.\n");
  return false;
}

}  // namespace quillet_impl
