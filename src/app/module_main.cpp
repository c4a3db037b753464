// Every way a run ends, and where:
//   -1  the hidden window was not created                             (RunModule)
//   -1  the command line was rejected or named no settings            (ParseCommandLine)
//   -2  the settings could not be loaded                              (LoadSettings)
//   -3  the printer or its driver could not be set up                 (SetUpPrinterAndDriver)
//   and, while the loop runs: app_window.cpp, quillet_module.cpp, spooler_poll.cpp.
#include "app/module_main.h"

#include "app/command_line.h"
#include "app/quillet_app.h"
#include "app/report.h"
#include "driver/printer_setup.h"
#include "jobs/quillet_module.h"
#include "settings/load_settings.h"

namespace quillet_core {

std::int32_t RunModule(platform::Ports& ports, CATLQuilletModule& module,
                       std::span<const std::u16string> args) {
  std::int32_t result = 0;
  {
    QuilletApp app(ports, module);
    if (!app.CreateHiddenWindow()) {
      Report(ports.console, "Error: Failed to create window.\n");
      app.exitCode = EXIT_STAGE_FAILED;  // EXIT POINT
    } else if (!ParseCommandLine(app, args)) {
      app.Quit(EXIT_STAGE_FAILED);  // EXIT POINT
    } else if (!LoadSettings(app)) {
      app.Quit(EXIT_SETTINGS_FAILED);  // EXIT POINT
    } else if (!SetUpPrinterAndDriver(app)) {
      app.Quit(EXIT_SETUP_FAILED);  // EXIT POINT
    } else {
      ports.runLoop.Run();
    }
    // The exit code is read before the teardown, so nothing the teardown does changes it.
    result = app.exitCode;
  }
  return result;
}

std::int32_t RunModule(platform::Ports& ports, std::span<const std::u16string> args) {
  return RunModule(ports, QuilletModuleObject(), args);
}

}  // namespace quillet_core
