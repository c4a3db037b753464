#include "platform/win32/win32_ports.h"

#include "platform/win32/clock_win32.h"
#include "platform/win32/console_win32.h"
#include "platform/win32/elevated_launcher_win32.h"
#include "platform/win32/file_probe_win32.h"
#include "platform/win32/library_loader_win32.h"
#include "platform/win32/module_info_win32.h"
#include "platform/win32/run_loop_win32.h"
#include "platform/win32/shared_memory_win32.h"
#include "platform/win32/shell_win32.h"
#include "platform/win32/spooler_win32.h"
#include "platform/win32/user_settings_win32.h"

namespace quillet_core::win32 {

struct Win32Ports::Adapters {
  Win32Console console;
  Win32Clock clock;
  Win32FileProbe files;
  Win32ModuleInfo module;
  Win32SharedMemory sharedMemory;
  Win32Spooler spooler;
  Win32ElevatedLauncher launcher;
  Win32RunLoop runLoop;
  Win32LibraryLoader loader;
  Win32Shell shell;
  Win32UserSettings userSettings;
  // Must stay declared after the adapters: members are constructed in declaration order, and this
  // one is initialised from the others.
  platform::Ports ports{console,  clock,   files,  module, sharedMemory, spooler,
                        launcher, runLoop, loader, shell,  userSettings};
};

Win32Ports::Win32Ports() : adapters_(std::make_unique<Adapters>()) {}

// Defaulted here, not in the header, because `unique_ptr` needs the complete `Adapters` type to
// delete it.
Win32Ports::~Win32Ports() = default;

platform::Ports& Win32Ports::ports() {
  return adapters_->ports;
}

}  // namespace quillet_core::win32
