// Every port the core talks to the machine through, handed to the run as one bundle.
#pragma once

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/driver_object.h"
#include "platform/elevated_launcher.h"
#include "platform/file_probe.h"
#include "platform/module_info.h"
#include "platform/run_loop.h"
#include "platform/shared_memory.h"
#include "platform/shell.h"
#include "platform/spooler.h"
#include "platform/user_settings.h"

namespace quillet_core::platform {

struct Ports {
  Console& console;
  Clock& clock;
  FileProbe& files;
  ModuleInfo& module;
  SharedMemory& sharedMemory;
  Spooler& spooler;
  ElevatedLauncher& launcher;
  RunLoop& runLoop;
  LibraryLoader& loader;
  Shell& shell;
  UserSettingsStore& userSettings;
};

}  // namespace quillet_core::platform
