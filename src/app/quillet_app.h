// QuilletApp: the application object that holds every piece of state of one run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/ports.h"
#include "settings/module_settings.h"
#include "settings/shared_mem.h"

namespace quillet_impl {

class QuilletApp {
 public:
  // One print job the module is tracking.
  struct PrintJob {
    std::int32_t jobId = 0;
    std::int32_t pagesPrinted = 0;
  };

  explicit QuilletApp(platform::Ports& ports);
  ~QuilletApp();
  QuilletApp(const QuilletApp&) = delete;
  QuilletApp& operator=(const QuilletApp&) = delete;

  platform::Ports& ports;

  std::int32_t exitCode = 0;
  std::u16string configFile;
  std::u16string configId;
  SharedMem sharedMem;
  ModuleSettings settings;
  std::int32_t lastActivityTicks = 0;
  std::map<std::int32_t, std::shared_ptr<PrintJob>> jobs;
};

}  // namespace quillet_impl
