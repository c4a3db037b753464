// QuilletApp: the application object that holds every piece of state of one run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/app_window.h"
#include "platform/ports.h"
#include "protocol/module_settings.h"
#include "settings/shared_mem.h"

namespace quillet_core {

class CATLQuilletModule;

class QuilletApp {
 public:
  // One print job the module is tracking.
  struct PrintJob {
    std::int32_t jobId = 0;
    std::int32_t pagesPrinted = 0;
  };

  // `module` is the event sink that the driver's events reach: the process's one module object
  // unless a test gives its own.
  explicit QuilletApp(platform::Ports& ports);
  QuilletApp(platform::Ports& ports, CATLQuilletModule& module);
  // The teardown: disconnect and close the driver, restore the printer, unload the library if
  // it agrees, destroy the window, close the channel.
  ~QuilletApp();
  QuilletApp(const QuilletApp&) = delete;
  QuilletApp& operator=(const QuilletApp&) = delete;

  // Creates the hidden window, bound to this app. False when no window was made.
  bool CreateHiddenWindow();

  // Ends the run with `code`: stops the activity timer and asks the loop to end. The last call
  // before the loop has ended decides the exit code.
  void Quit(std::int32_t code);

  platform::Ports& ports;
  CATLQuilletModule& module;

  // The window procedure's user-data slot; it outlives the window.
  AppWindow appWindow;
  bool window = false;  // the hidden window was created
  std::int32_t exitCode = 0;
  bool quitting = false;       // Quit was called: the loop ends once its queue is empty
  bool stopRequested = false;  // the process was asked from outside to stop (OnStopRequested)
  std::unique_ptr<platform::DriverLibrary> driverLibrary;
  std::unique_ptr<platform::DriverObject> driver;  // both set or both null
  std::u16string configFile;
  std::u16string configId;
  SharedMem sharedMem;
  quillet_protocol::ModuleSettings settings;
  std::int32_t lastActivityTicks = 0;
  std::u16string textPrintCommand;
  std::unique_ptr<std::uint8_t[]> jobInfoBuffer;  // JOB_INFO_BUFFER_SIZE bytes once allocated
  std::map<std::int32_t, std::shared_ptr<PrintJob>> jobs;
  std::int32_t jobsStarted = 0;  // StartDocPost events taken, finished jobs included
  // What the print command that LaunchProcessToPrint started wrote to its standard error, kept
  // from its end until its job is given up on (see OnPrintCommandEnded).
  std::u16string printCommandErrors;
};

}  // namespace quillet_core
