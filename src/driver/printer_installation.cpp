#include "driver/printer_installation.h"

#include <vector>

#include "app/report.h"
#include "settings/load_settings.h"

namespace quillet_core {
namespace {

using platform::LaunchedProcess;
using platform::LaunchOutcome;
using WaitResult = LaunchedProcess::WaitResult;

constexpr std::u16string_view INSTALLER_SUBDIRECTORY = u"PDFConverter";

// The two lines of a refused or dismissed request for raised rights.
bool ReportElevationCancelled(platform::Console& console, std::u16string_view installerPath) {
  Report(console, "Info: User canceled elevation prompt.\n");
  Report(console, "Error: Failed to start the printer installer '%s'\n", installerPath);
  return false;
}

// The line of an installer that ended badly or whose end could not be learnt.
bool ReportInstallerFailed(platform::Console& console) {
  console.Write("\n");
  Report(console, "Error: Printer installer failed, see the file install.log.\n");
  return false;
}

// Finds the installer: first in the PDFConverter subdirectory, then beside the executable.
bool FindInstaller(platform::Ports& ports, const std::u16string& directory,
                   std::u16string& installerPath) {
  const char16_t separator = ports.module.PathSeparator();
  const std::u16string fileName = ports.module.InstallerFileName();
  std::u16string candidate = directory;
  candidate += separator;
  candidate += INSTALLER_SUBDIRECTORY;
  candidate += separator;
  candidate += fileName;
  if (!FileExists(ports.files, candidate)) {
    candidate = directory;
    candidate += separator;
    candidate += fileName;
    if (!FileExists(ports.files, candidate)) {
      Report(ports.console, "Error: Failed to find the printer driver installer '%s'\n", fileName);
      return false;
    }
  }
  installerPath = std::move(candidate);
  return true;
}

// Follows the started installer to its end and checks that the printer exists afterwards.
bool FollowInstaller(platform::Ports& ports, LaunchedProcess& installer,
                     std::u16string_view installerPath, std::u16string_view printerName) {
  platform::Console& console = ports.console;
  bool ended = false;
  int dots = 0;
  for (int wait = 0; wait < INSTALLER_MAX_WAITS && !ended; ++wait) {
    switch (installer.Wait(INSTALLER_WAIT_STEP_MS)) {
      case WaitResult::TimedOut:
        console.Write(".");
        ++dots;
        break;
      case WaitResult::Exited:
        ended = true;
        break;
      case WaitResult::ElevationDeclined:
        // The dots stand on their own line; the cancel lines begin a fresh one.
        if (dots > 0)
          console.Write("\n");
        return ReportElevationCancelled(console, installerPath);
      case WaitResult::Failed:
        return ReportInstallerFailed(console);
    }
  }
  if (!ended) {
    // The installer is left running: it may still finish on its own.
    console.Write("\n");
    Report(console,
           "Error: Printer installer taking too long, aborting. See the file install.log\n");
    return false;
  }

  std::int32_t exitCode = 0;
  if (!installer.ExitCode(exitCode) || exitCode != 0)
    return ReportInstallerFailed(console);

  console.Write("\n");
  if (!ports.spooler.PrinterExists(printerName)) {
    Report(console, "Error: Failed to open the printer '%s'after installing it.\n", printerName);
    return false;
  }
  Report(console, "Info: Printer '%s' successfully installed\n", printerName);
  return true;
}

}  // namespace

// Cuts the executable's path before its last separator.
bool GetModuleDirectory(platform::ModuleInfo& module, std::u16string& directory) {
  std::u16string path;
  if (!module.ExecutablePath(path))
    return false;
  // Only the characters before the first 0 code unit count as the path.
  path.resize(std::u16string_view(path.c_str()).size());
  const std::size_t last = path.rfind(module.PathSeparator());
  if (last == std::u16string::npos || last == 0)
    return false;
  directory = path.substr(0, last);
  return true;
}

// Checks for the printer and runs the driver's installer with raised rights when it is missing.
bool InstallPrinterIfMissing(platform::Ports& ports, std::u16string_view printerName) {
  if (ports.spooler.PrinterExists(printerName))
    return true;
  platform::Console& console = ports.console;
  Report(console, "Info: Printer '%s' not found, trying to install it...\n", printerName);

  std::u16string directory;
  if (!GetModuleDirectory(ports.module, directory))
    return false;
  std::u16string installerPath;
  if (!FindInstaller(ports, directory, installerPath))
    return false;

  const std::vector<std::u16string> arguments{u"/s", std::u16string(printerName)};
  LaunchOutcome launch = ports.launcher.StartElevated(installerPath, arguments);
  switch (launch.kind) {
    case LaunchOutcome::Kind::Started:
      break;
    case LaunchOutcome::Kind::Cancelled:
      return ReportElevationCancelled(console, installerPath);
    case LaunchOutcome::Kind::Failed:
      Report(console, "Error: ShellExecuteEx for '%s' failed with error code %d\n", installerPath,
             launch.errorCode);
      Report(console, "Error: Failed to start the printer installer '%s'\n", installerPath);
      return false;
  }
  if (!launch.process) {
    Report(console, "Error: Failed to start the printer installer '%s'\n", installerPath);
    return false;
  }
  // The process handle is released when `launch` goes out of scope, on every path.
  return FollowInstaller(ports, *launch.process, installerPath, printerName);
}

}  // namespace quillet_core
