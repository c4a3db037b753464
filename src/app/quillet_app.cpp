#include "app/quillet_app.h"

#include "driver/driver_call.h"
#include "driver/driver_connection.h"
#include "driver/printer_restore.h"
#include "jobs/quillet_module.h"
#include "protocol/dispids.h"

namespace quillet_core {

using quillet_protocol::DefaultModuleSettings;
using quillet_protocol::FieldText;
namespace dispid = quillet_protocol::dispid;

QuilletApp::QuilletApp(platform::Ports& ports, CATLQuilletModule& module)
    : ports(ports),
      module(module),
      appWindow(ports.runLoop),
      sharedMem(ports.sharedMemory),
      settings(DefaultModuleSettings()) {}

QuilletApp::QuilletApp(platform::Ports& ports) : QuilletApp(ports, QuilletModuleObject()) {}

// The order matters: events are disconnected before the session ends, and the driver object goes
// before the library that holds its code. The printer is restored only if a driver was set.
QuilletApp::~QuilletApp() {
  if (driver) {
    DisconnectDriverEvents(module, *driver);
    CallDriver(*driver, dispid::END_SESSION, platform::DispatchKind::Method);
    driver.reset();
    RestorePrinterDefaults(*this, FieldText(settings.printerName));
  }
  if (driverLibrary) {
    if (!driverLibrary->CanUnloadNow())
      driverLibrary->KeepLoaded();
    driverLibrary.reset();
  }
  jobInfoBuffer.reset();
  if (window && ports.runLoop.IsWindow())
    ports.runLoop.DestroyWindow();
}

bool QuilletApp::CreateHiddenWindow() {
  // The address arrives as lParam of MESSAGE_CREATE, where AppWindowProc stores it.
  window = ports.runLoop.CreateHiddenWindow(appWindow, reinterpret_cast<std::intptr_t>(this)) &&
           ports.runLoop.IsWindow();
  return window;
}

void QuilletApp::Quit(std::int32_t code) {
  // Quit also runs when window creation has succeeded but the window is already gone, so the timer
  // is stopped only while the window exists.
  if (window && ports.runLoop.IsWindow())
    ports.runLoop.KillTimer(ACTIVITY_TIMER_ID);
  exitCode = code;
  quitting = true;
  ports.runLoop.PostQuit(code);
}

}  // namespace quillet_core
