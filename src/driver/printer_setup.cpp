#include "driver/printer_setup.h"

#include "app/app_window.h"
#include "app/quillet_app.h"
#include "app/report.h"
#include "driver/driver_connection.h"
#include "driver/printer_installation.h"
#include "jobs/quillet_module.h"
#include "settings/status.h"

namespace quillet_core {

using quillet_protocol::FieldText;
using quillet_protocol::ReadyToPrint;

bool SetUpPrinterAndDriver(QuilletApp& app) {
  const std::u16string_view printerName = FieldText(app.settings.printerName);
  if (!InstallPrinterIfMissing(app.ports, printerName)) {
    // Follows the installer's own error line; it is the only one when the executable's directory
    // could not be found.
    Report(app.ports.console, "Error: Failed to install printer '%s'.\n", printerName);
    return false;
  }
  if (!LoadDriverObject(app, printerName)) {
    Report(app.ports.console, "Error: Failed to initialize Zendrel.\n");
    return false;
  }
  // Events the driver fires from here on reach the sink, which ignores them until `app` is set.
  if (!ConnectDriverEvents(app, *app.driver) || !ApplyDriverSettings(app))
    return false;
  // Set before the start message is queued, so the sink is already listening when printing begins.
  app.module.app = &app;
  SetStatus(app, ReadyToPrint, nullptr);
  app.ports.runLoop.PostWindowMessage(WM_QUILLET_START, 0, 0);
  app.ports.runLoop.SetTimer(ACTIVITY_TIMER_ID, ACTIVITY_TIMER_PERIOD_MS);
  return true;
}

}  // namespace quillet_core
