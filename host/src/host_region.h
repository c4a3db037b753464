// HostRegion: the host's own shared region (header and settings record) and its lock object.
// Their names are taken off the system as soon as the module has both open (or, at the latest,
// when the object goes away), so that a host killed later leaves nothing behind.
#pragma once

#include <memory>
#include <string>

#include "common/posix/shared_object.h"
#include "protocol/module_settings.h"
#include "quillet/host.h"

namespace quillet_host::detail {

class HostRegion {
 public:
  HostRegion() = default;
  HostRegion(const HostRegion&) = delete;
  HostRegion& operator=(const HostRegion&) = delete;

  // Under a fresh GUID, creates the lock object and then the region, both exclusively and for
  // this user alone, and writes the header and `record`. On failure `error` says why and
  // nothing is left in the system.
  bool Create(const quillet_protocol::ModuleSettings& record, std::string& error);

  // Whether a reading waits for the lock or gives up at once while the module holds it.
  enum class LockWait { Wait, DoNotWait };

  // Reads status, job id and pages from the record while holding the lock; false when the lock
  // was not taken (held by the module, with DoNotWait) or the record cannot be read.
  bool ReadProgress(Progress& progress, LockWait wait = LockWait::Wait);

  // Removes both names from the system once the module `module` has both objects open: it
  // holds descriptors on them (read from its descriptor table), or it has written a status,
  // which it does only with both open (`latest`, the last reading). The module opens them by
  // name only when it starts, so the names serve nobody after that. True once they are gone.
  bool RemoveNamesOnceOpened(pid_t module, const Progress& latest);

  const std::string& regionName() const { return regionName_; }
  const std::string& lockName() const { return lockName_; }

 private:
  // Declared before the region, so that it is removed after it.
  std::unique_ptr<quillet_common::posix::SharedObject> lock_;
  std::unique_ptr<quillet_common::posix::SharedObject> region_;
  std::unique_ptr<quillet_common::posix::SharedMapping> mapping_;
  std::string regionName_;
  std::string lockName_;
};

}  // namespace quillet_host::detail
