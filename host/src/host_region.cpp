#include "host_region.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "settings/shared_mem.h"
#include "common/text_conversion.h"

namespace quillet::host::detail {

namespace {

using quillet_impl::ModuleSettings;

// Where the three status fields lie in the region: the record follows the 32-byte header.
constexpr std::size_t kRecordOffset = sizeof(quillet_impl::SharedMemHeader);
constexpr std::size_t kStatusOffset = kRecordOffset + offsetof(ModuleSettings, status);
constexpr std::size_t kJobIdOffset = kRecordOffset + offsetof(ModuleSettings, jobId);
constexpr std::size_t kPagesOffset = kRecordOffset + offsetof(ModuleSettings, pagesPrinted);

// Holds a named lock for the length of a scope.
class LockHold {
 public:
  explicit LockHold(quillet_impl::platform::NamedLock& lock) : lock_(lock), held_(lock.Acquire()) {}
  ~LockHold() {
    if (held_)
      lock_.Release();
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  bool held() const { return held_; }

 private:
  quillet_impl::platform::NamedLock& lock_;
  bool held_;
};

}  // namespace

bool HostRegion::Create(const ModuleSettings& record, std::string& error) {
  // A fresh time-based GUID names a new object; a clash (O_EXCL) is retried with another.
  for (int attempt = 0; attempt < 3 && region_ == nullptr; ++attempt) {
    quillet_impl::platform::GuidBytes guid{};
    if (!shm_.NewGuid(guid)) {
      error = "could not make a GUID for the shared-memory region";
      return false;
    }
    const std::u16string guidText = quillet_impl::GuidText(guid);
    const std::u16string regionName = u"atMemMap_" + guidText;
    const std::u16string lockName = u"atMemMapMutex_" + guidText;
    errno = 0;
    auto region = shm_.CreateRegion(regionName, quillet_impl::SHARED_REGION_SIZE, {});
    if (region == nullptr) {
      if (errno == EEXIST)
        continue;
      error = std::string("could not create the shared-memory region: ") + std::strerror(errno);
      return false;
    }
    auto lock = shm_.OpenLock(lockName, true, {});
    if (lock == nullptr) {
      error = std::string("could not create the region's lock object: ") + std::strerror(errno);
      return false;  // the region goes with its handle
    }
    const quillet_impl::SharedMemHeader header{
        {},
        static_cast<std::uint32_t>(quillet_impl::SHARED_REGION_SIZE),
        0,
        static_cast<std::uint32_t>(kRecordOffset),
        static_cast<std::uint32_t>(quillet_impl::MODULE_SETTINGS_SIZE)};
    std::byte* bytes = region->Bytes().data();
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes, guid.data(), guid.size());
    std::memcpy(bytes + kRecordOffset, &record, sizeof record);
    region_ = std::move(region);
    lock_ = std::move(lock);
    regionName_ = quillet_impl::WideToUtf8(regionName);
    lockName_ = quillet_impl::WideToUtf8(lockName);
  }
  if (region_ == nullptr) {
    error = "could not create the shared-memory region: every new name was taken";
    return false;
  }
  return true;
}

bool HostRegion::ReadProgress(Progress& progress) {
  if (region_ == nullptr || lock_ == nullptr)
    return false;
  const LockHold hold(*lock_);
  if (!hold.held())
    return false;
  const std::byte* bytes = region_->Bytes().data();
  std::int32_t status = 0;
  std::memcpy(&status, bytes + kStatusOffset, sizeof status);
  std::memcpy(&progress.jobId, bytes + kJobIdOffset, sizeof progress.jobId);
  std::memcpy(&progress.pagesPrinted, bytes + kPagesOffset, sizeof progress.pagesPrinted);
  progress.status = static_cast<Status>(status);
  return true;
}

}  // namespace quillet::host::detail
