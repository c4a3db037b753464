// The module's entry point on Windows: wide arguments, COM initialised for the main thread as a
// single-threaded apartment around the whole run.
#include <string>
#include <vector>

#include "app/module_main.h"
#include "app/report.h"
#include "platform/win32/console_win32.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/win32_ports.h"
#include "platform/win32/windows_api.h"

#include <objbase.h>

int wmain(int argc, wchar_t** argv) {
  // A console shows the module's UTF-8 bytes as text; a pipe to the host takes them as they are.
  ::SetConsoleOutputCP(CP_UTF8);

  if (FAILED(::CoInitialize(nullptr))) {
    quillet_core::win32::Win32Console console;
    quillet_core::Report(console,
                         "Error: failed to start module because of an error calling "
                         "CoInitialize()\n");
    return -1;
  }

  std::vector<std::u16string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.push_back(quillet_core::win32::FromWide(argv[i]));

  std::int32_t exitCode = 0;
  {
    quillet_core::win32::Win32Ports ports;
    exitCode = quillet_core::RunModule(ports.ports(), args);
  }
  ::CoUninitialize();
  return exitCode;
}
