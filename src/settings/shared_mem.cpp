#include "settings/shared_mem.h"

#include <algorithm>
#include <cstring>

namespace quillet_core {

using quillet_protocol::GuidText;
using quillet_protocol::LOCK_NAME_PREFIX;
using quillet_protocol::MODULE_SETTINGS_SIZE;
using quillet_protocol::NewRegionHeader;
using quillet_protocol::REGION_NAME_PREFIX;
using quillet_protocol::SHARED_REGION_SIZE;
using quillet_protocol::SharedMemHeader;

namespace {

constexpr std::uint32_t HEADER_SIZE = sizeof(SharedMemHeader);

// Reads a little-endian 32-bit header field at `offset`; the view may be unaligned.
std::uint32_t ReadU32(std::span<const std::byte> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The decimal text of a signed 32-bit number.
std::u16string DecimalText(std::int32_t number) {
  const std::string narrow = std::to_string(number);
  return std::u16string(narrow.begin(), narrow.end());
}

}  // namespace

SharedMem::SharedMem(platform::SharedMemory& port) : port_(port) {}

SharedMem::~SharedMem() {
  Close();
}

bool SharedMem::BuildNames(const platform::GuidBytes& guid, std::u16string* mappingName,
                           std::u16string* mutexName) const {
  // Built by appending: "%satMemMap_%s" / "%satMemMapMutex_%s", then "_%d" when asked.
  const auto build = [&](std::u16string_view kind) {
    std::u16string name;
    if (globalNamespace)
      name.append(u"Global\\");
    name.append(kind);
    name.append(GuidText(guid));
    if (nameSuffix != -1) {
      name.push_back(u'_');
      name.append(DecimalText(nameSuffix));
    }
    return name;
  };
  if (mappingName != nullptr)
    *mappingName = build(REGION_NAME_PREFIX);
  if (mutexName != nullptr)
    *mutexName = build(LOCK_NAME_PREFIX);
  return true;
}

bool SharedMem::Create() {
  if (region_ != nullptr)
    return false;
  platform::GuidBytes guid{};
  if (!port_.NewGuid(guid))
    return false;
  std::u16string name;
  if (!BuildNames(guid, &name, nullptr))
    return false;
  auto region = port_.CreateRegion(name, SHARED_REGION_SIZE, {.globalNamespace = globalNamespace});
  if (region == nullptr || region->Bytes().size() < SHARED_REGION_SIZE)
    return false;

  const SharedMemHeader header = NewRegionHeader(guid);
  std::memcpy(region->Bytes().data(), &header, sizeof header);
  region_ = std::move(region);
  created_ = true;
  // Nobody else knows our own objects' names: they leave the system at once, so that nothing
  // stays behind however the run ends.
  OpenLockNamedInHeader();
  region_->RemoveName();
  return true;
}

bool SharedMem::Open(std::u16string_view name) {
  if (region_ != nullptr)
    return false;
  // The port refuses a region too small to hold the header before mapping it.
  region_ = port_.OpenRegion(name, HEADER_SIZE);
  created_ = false;
  if (region_ == nullptr || region_->Bytes().size() < HEADER_SIZE) {
    Close();
    return false;
  }
  const std::span<const std::byte> guid = region_->Bytes().first(16);
  if (std::all_of(guid.begin(), guid.end(), [](std::byte b) { return b == std::byte{0}; })) {
    Close();
    return false;
  }
  // The lock is opened with the region, not at its first use: a host may take both names off
  // the system once it sees them open here, and a lock opened by name after that would be a
  // new one that the host does not share. A lock that cannot be had now is tried again then.
  OpenLockNamedInHeader();
  return true;
}

bool SharedMem::OpenLockNamedInHeader() {
  // The GUID is read before any lock is held: only from an object that still has it.
  platform::GuidBytes guid{};
  if (std::min(region_->Bytes().size(), region_->CurrentSize()) < guid.size())
    return false;
  std::memcpy(guid.data(), region_->Bytes().data(), guid.size());
  std::u16string name;
  if (!BuildNames(guid, nullptr, &name))
    return false;
  // Only the lock of a region we made is ours to remove; the SDK's objects stay.
  lock_ = port_.OpenLock(name, created_, {.globalNamespace = globalNamespace});
  if (lock_ == nullptr)
    return false;
  if (created_)
    lock_->RemoveName();
  return true;
}

bool SharedMem::RunLocked(const std::function<bool()>& operation) {
  if (region_ == nullptr)
    return false;
  if (lock_ == nullptr && !OpenLockNamedInHeader())
    return false;
  if (!lock_->Acquire())
    return false;

  // Released on every way out of the operation.
  struct Held {
    platform::NamedLock& lock;
    ~Held() { lock.Release(); }
  } held{*lock_};
  return operation();
}

std::byte* SharedMem::Record() {
  if (region_ == nullptr)
    return nullptr;
  // Only the bytes the object still has: the SDK may have shrunk it since it was mapped, and a
  // read beyond its end would kill the process. Such a region is refused like one whose header
  // changed.
  const std::span<std::byte> bytes =
      region_->Bytes().first(std::min(region_->Bytes().size(), region_->CurrentSize()));
  if (bytes.size() < HEADER_SIZE)
    return nullptr;
  // Read once: the header lies in memory another process can write.
  const std::uint32_t offset = ReadU32(bytes, offsetof(SharedMemHeader, settingsOffset));
  const std::uint32_t size = ReadU32(bytes, offsetof(SharedMemHeader, settingsSize));
  if (size != MODULE_SETTINGS_SIZE)
    return nullptr;
  // A record overlapping the header would let a settings copy overwrite the GUID and sizes.
  if (offset < HEADER_SIZE || offset > bytes.size())
    return nullptr;
  if (bytes.size() - offset < MODULE_SETTINGS_SIZE)
    return nullptr;
  return bytes.data() + offset;
}

void SharedMem::Close() {
  lock_.reset();
  region_.reset();
  created_ = false;
}

}  // namespace quillet_core
