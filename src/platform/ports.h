// Every port the core talks to the machine through, handed to the run as one bundle.
#pragma once

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/elevated_launcher.h"
#include "platform/file_probe.h"
#include "platform/module_info.h"
#include "platform/shared_memory.h"
#include "platform/spooler.h"

namespace quillet_impl::platform {

struct Ports {
  Console& console;
  Clock& clock;
  FileProbe& files;
  ModuleInfo& module;
  SharedMemory& sharedMemory;
  Spooler& spooler;
  ElevatedLauncher& launcher;
};

}  // namespace quillet_impl::platform
