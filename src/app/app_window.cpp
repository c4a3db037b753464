// Ends of a run decided here:
//   0 / handlers' code  BatchConvert returned                       (OnQuilletStart)
//   -1  the output file is the input, a folder, FIFO or device     (OnQuilletStart)
//   -1  BatchConvert's driver call failed (status InactivityTimeout (OnQuilletStart)
//       when its job stayed stuck past the inactivity limit or went)
//   -1  LaunchProcessToPrint could not start anything              (OnQuilletStart)
//   -1  more than INACTIVITY_LIMIT_SECONDS since the last status   (OnActivityTick)
//   -1  the process was asked to stop (a signal, the end of a host  (OnStopRequested)
//       that asked for it)
//   -1  the print command failed and no job of it is queued  (jobs/printing_methods.cpp)
//   current code  the window was destroyed                         (AppWindowProc)
#include "app/app_window.h"

#include "app/quillet_app.h"
#include "app/report.h"
#include "jobs/printing_methods.h"
#include "jobs/quillet_module.h"
#include "jobs/spooler_poll.h"
#include "settings/status.h"

namespace quillet_core {

using quillet_protocol::FieldText;
using quillet_protocol::InactivityTimeout;
using quillet_protocol::PrintingMethod;

std::intptr_t AppWindow::HandleMessage(std::uint32_t message, std::uintptr_t wParam,
                                       std::intptr_t lParam) {
  return AppWindowProc(*this, loop_, message, wParam, lParam);
}

std::intptr_t AppWindowProc(AppWindow& window, platform::RunLoop& loop, std::uint32_t message,
                            std::uintptr_t wParam, std::intptr_t lParam) {
  if (message == platform::MESSAGE_CREATE) {
    window.userData = reinterpret_cast<QuilletApp*>(lParam);
    return 1;
  }
  QuilletApp* app = window.userData;
  if (app == nullptr)
    return loop.DefaultProcedure(message, wParam, lParam);
  switch (message) {
    case platform::MESSAGE_DESTROY:
      app->Quit(app->exitCode);  // EXIT POINT
      return 1;
    case platform::MESSAGE_TIMER:
      if (wParam == ACTIVITY_TIMER_ID)
        OnActivityTick(*app);
      return 1;
    case WM_QUILLET_START:
      OnQuilletStart(*app);
      return 0;
    case platform::MESSAGE_STOP_REQUESTED:
      OnStopRequested(*app, static_cast<std::int32_t>(wParam));
      return 0;
    default:
      return loop.DefaultProcedure(message, wParam, lParam);
  }
}

void OnActivityTick(QuilletApp& app) {
  // A signed 32-bit difference, so that a clock that wrapped around still measures right.
  const auto elapsed =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(app.ports.clock.NowTicks()) -
                                static_cast<std::uint32_t>(app.lastActivityTicks));
  const float seconds = static_cast<float>(elapsed) / 1000.0f;
  if (seconds > INACTIVITY_LIMIT_SECONDS) {
    SetStatus(app, InactivityTimeout, nullptr);
    app.module.app = nullptr;
    app.Quit(-1);  // EXIT POINT
    return;
  }
  PollSpoolerJobs(app);
}

void OnQuilletStart(QuilletApp& app) {
  // A stop taken before the start message leaves nothing printing that the teardown would cut.
  if (!app.driver || app.stopRequested)
    return;
  app.exitCode = 0;
  // Refused before anything is printed, as a print that could not be started.
  if (!OutputFileUsable(app)) {
    const auto method = static_cast<PrintingMethod>(app.settings.printingMethod);
    if (method == PrintingMethod::BatchConvert || method == PrintingMethod::LaunchProcessToPrint)
      Report(app.ports.console, "Error: Failed to print '%s'\n", FieldText(app.settings.inputFile));
    app.Quit(-1);  // EXIT POINT
    return;
  }
  switch (static_cast<PrintingMethod>(app.settings.printingMethod)) {
    case PrintingMethod::BatchConvert:
      // Job events handled during the call may have set the code that ends the run.
      if (!BatchConvert(app)) {
        app.Quit(-1);  // EXIT POINT
      } else {
        app.Quit(app.exitCode);  // EXIT POINT
      }
      break;
    case PrintingMethod::LaunchProcessToPrint:
      if (!LaunchProcessToPrint(app)) {
        Report(app.ports.console, "Error: Failed to print '%s'\n",
               FieldText(app.settings.inputFile));
        app.Quit(-1);  // EXIT POINT
      }
      break;
    default:
      break;  // another program prints; its jobs are followed
  }
}

void OnStopRequested(QuilletApp& app, std::int32_t signal) {
  if (app.stopRequested)
    return;
  app.stopRequested = true;
  if (signal == 0) {
    Report(app.ports.console, "Error: The run was stopped because its host has ended\n");
  } else {
    Report(app.ports.console, "Error: The run was stopped by signal %d\n", signal);
  }
  // What the driver fires from now on must not turn the stopped run into a finished one.
  app.module.app = nullptr;
  app.Quit(-1);  // EXIT POINT
}

}  // namespace quillet_core
