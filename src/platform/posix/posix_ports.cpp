#include "platform/posix/posix_ports.h"

#include "platform/posix/clock_posix.h"
#include "platform/posix/console_posix.h"
#include "platform/posix/elevated_launcher_posix.h"
#include "platform/posix/file_probe_posix.h"
#include "platform/posix/library_loader_posix.h"
#include "platform/posix/module_info_posix.h"
#include "platform/posix/run_loop_posix.h"
#include "platform/posix/shared_memory_posix.h"
#include "platform/posix/shell_posix.h"
#include "platform/posix/spooler_cups.h"
#include "platform/posix/user_settings_posix.h"

namespace quillet_core::posix {

struct PosixPorts::Adapters {
  PosixConsole console;
  PosixClock clock;
  PosixFileProbe files;
  PosixModuleInfo module;
  PosixSharedMemory sharedMemory;
  CupsSpooler spooler;
  PosixElevatedLauncher launcher;
  // Members are constructed in this order and destroyed in reverse: the loop must stay above the
  // loader and shell, which take it, and so outlives both.
  PosixRunLoop runLoop;
  PosixLibraryLoader loader{runLoop};  // the loop watches the plugins' descriptors
  PosixShell shell{runLoop};           // the loop watches the print commands it starts
  PosixUserSettings userSettings;
  platform::Ports ports{console,  clock,   files,  module, sharedMemory, spooler,
                        launcher, runLoop, loader, shell,  userSettings};
};

PosixPorts::PosixPorts() : adapters_(std::make_unique<Adapters>()) {}

// Defaulted here, where Adapters is complete, because unique_ptr needs the full type to delete it.
PosixPorts::~PosixPorts() = default;

platform::Ports& PosixPorts::ports() {
  return adapters_->ports;
}

}  // namespace quillet_core::posix
