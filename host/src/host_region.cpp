#include "host_region.h"

#include <sys/file.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "common/text_conversion.h"
#include "process_open_files.h"
#include "protocol/job_status.h"
#include "protocol/shared_region.h"

namespace quillet_host::detail {

namespace {

using quillet_common::posix::SharedMapping;
using quillet_common::posix::SharedObject;
using quillet_protocol::ModuleSettings;

// The host's statuses are the module's, number for number and name for name.
constexpr bool SameStatus(Status status, quillet_protocol::JobStatus moduleStatus,
                          std::string_view name) {
  return static_cast<std::int32_t>(status) == moduleStatus &&
         quillet_protocol::StatusName(moduleStatus) == name;
}
static_assert(SameStatus(Status::None, quillet_protocol::StatusNone, "StatusNone"));
static_assert(SameStatus(Status::Info, quillet_protocol::Info, "Info"));
static_assert(SameStatus(Status::ReadyToPrint, quillet_protocol::ReadyToPrint, "ReadyToPrint"));
static_assert(SameStatus(Status::Done, quillet_protocol::Done, "Done"));
static_assert(SameStatus(Status::Error, quillet_protocol::Error, "Error"));
static_assert(SameStatus(Status::Cancelled, quillet_protocol::Cancelled, "Cancelled"));
static_assert(SameStatus(Status::InactivityTimeout, quillet_protocol::InactivityTimeout,
                         "InactivityTimeout"));
static_assert(static_cast<std::int32_t>(Status::InactivityTimeout) ==
              quillet_protocol::LAST_JOB_STATUS);

// Where the three status fields lie in the region.
constexpr std::size_t kStatusOffset =
    quillet_protocol::REGION_RECORD_OFFSET + offsetof(ModuleSettings, status);
constexpr std::size_t kJobIdOffset =
    quillet_protocol::REGION_RECORD_OFFSET + offsetof(ModuleSettings, jobId);
constexpr std::size_t kPagesOffset =
    quillet_protocol::REGION_RECORD_OFFSET + offsetof(ModuleSettings, pagesPrinted);

// Both objects are for this user alone.
constexpr mode_t kObjectMode = 0600;

// A fresh random (version 4) GUID. Never the time-based generator: it sets the process's
// umask to 0 while it opens its clock file, and a module another thread starts meanwhile would
// make its PDF with that umask. Random names cannot be guessed and taken first either.
quillet_protocol::GuidBytes NewGuid() {
  uuid_t rfc;
  uuid_generate_random(rfc);
  return quillet_protocol::GuidFromRfcBytes(rfc);
}

// Holds the lock object's flock for the length of a scope; without waiting, only when nobody
// else holds it.
class LockHold {
 public:
  LockHold(SharedObject& lock, bool wait)
      : lock_(lock), held_(wait ? lock.Lock() : ::flock(lock.fd(), LOCK_EX | LOCK_NB) == 0) {}
  ~LockHold() {
    if (held_)
      lock_.Unlock();
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  bool held() const { return held_; }

 private:
  SharedObject& lock_;
  bool held_;
};

}  // namespace

bool HostRegion::Create(const ModuleSettings& record, std::string& error) {
  // A fresh GUID names two new objects; a name that exists already (O_EXCL) is never used, and
  // another GUID is tried.
  for (int attempt = 0; attempt < 3 && region_ == nullptr; ++attempt) {
    const quillet_protocol::GuidBytes guid = NewGuid();
    const std::string regionName =
        quillet_common::WideToUtf8(quillet_protocol::RegionObjectName(guid));
    const std::string lockName = quillet_common::WideToUtf8(quillet_protocol::LockObjectName(guid));
    // The lock object first, and only one we make ourselves: the module takes whichever lock
    // object carries the name, so one that somebody else made before us could be held against
    // it for ever.
    auto lock = SharedObject::Create("/" + lockName, kObjectMode);
    if (lock == nullptr) {
      if (errno == EEXIST)
        continue;
      error = std::string("could not create the region's lock object: ") + std::strerror(errno);
      return false;
    }
    lock->RemoveWithHandle();
    auto region = SharedObject::Create("/" + regionName, kObjectMode);
    if (region == nullptr) {
      if (errno == EEXIST)
        continue;  // the lock object goes with its handle
      error = std::string("could not create the shared-memory region: ") + std::strerror(errno);
      return false;
    }
    region->RemoveWithHandle();
    std::unique_ptr<SharedMapping> mapping;
    if (region->Resize(quillet_protocol::SHARED_REGION_SIZE))
      mapping = SharedMapping::Map(*region, quillet_protocol::SHARED_REGION_SIZE);
    if (mapping == nullptr) {
      error = std::string("could not create the shared-memory region: ") + std::strerror(errno);
      return false;  // both objects go with their handles
    }
    const quillet_protocol::SharedMemHeader header = quillet_protocol::NewRegionHeader(guid);
    std::memcpy(mapping->data(), &header, sizeof header);
    std::memcpy(mapping->data() + quillet_protocol::REGION_RECORD_OFFSET, &record, sizeof record);
    lock_ = std::move(lock);
    region_ = std::move(region);
    mapping_ = std::move(mapping);
    regionName_ = regionName;
    lockName_ = lockName;
  }
  if (region_ == nullptr) {
    error = "could not create the shared-memory region: every new name was taken";
    return false;
  }
  return true;
}

bool HostRegion::ReadProgress(Progress& progress, LockWait wait) {
  if (mapping_ == nullptr || lock_ == nullptr)
    return false;
  const LockHold hold(*lock_, wait == LockWait::Wait);
  if (!hold.held())
    return false;
  // The module may write the object too; one it has shrunk is not read past its end.
  const std::optional<std::size_t> size = region_->Size();
  if (!size || *size < kPagesOffset + sizeof progress.pagesPrinted)
    return false;
  const std::byte* bytes = mapping_->data();
  std::int32_t status = 0;
  std::memcpy(&status, bytes + kStatusOffset, sizeof status);
  std::memcpy(&progress.jobId, bytes + kJobIdOffset, sizeof progress.jobId);
  std::memcpy(&progress.pagesPrinted, bytes + kPagesOffset, sizeof progress.pagesPrinted);
  progress.status = static_cast<Status>(status);
  return true;
}

bool HostRegion::RemoveNamesOnceOpened(pid_t module, const Progress& latest) {
  if (region_ == nullptr || lock_ == nullptr)
    return false;
  if (region_->removed() && lock_->removed())
    return true;
  const int objects[] = {region_->fd(), lock_->fd()};
  if (latest.status == Status::None && !ProcessHasOpen(module, objects))
    return false;
  const bool regionRemoved = region_->RemoveNow();
  return lock_->RemoveNow() && regionRemoved;
}

}  // namespace quillet_host::detail
