#include "driver/printer_restore.h"

#include <string>

#include "app/quillet_app.h"

namespace quillet_core {

bool RestorePrinterDefaults(QuilletApp& app, std::u16string_view printerName) {
  const std::u16string keyName = u"Software\\" + std::u16string(printerName);
  if (!app.ports.spooler.ResetUserDefaults(printerName))
    return false;
  return app.ports.userSettings.EmptyKey(keyName);
}

}  // namespace quillet_core
