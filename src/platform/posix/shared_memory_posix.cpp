#include "platform/posix/shared_memory_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <cerrno>

#include "common/text_conversion.h"
#include "platform/posix/unique_fd.h"

namespace quillet_impl::posix {

namespace {

// Our own objects are for this user alone; machine-wide ones for every user.
mode_t ModeFor(const platform::ObjectOptions& options) {
  return options.globalNamespace ? 0666 : 0600;
}

// A mapping of a shared-memory object, removed with the handle when `unlinkName` is set.
class PosixMappedRegion : public platform::MappedRegion {
 public:
  PosixMappedRegion(void* address, std::size_t size, std::string unlinkName)
      : address_(address), size_(size), unlinkName_(std::move(unlinkName)) {}
  ~PosixMappedRegion() override {
    ::munmap(address_, size_);
    if (!unlinkName_.empty())
      ::shm_unlink(unlinkName_.c_str());
  }
  PosixMappedRegion(const PosixMappedRegion&) = delete;
  PosixMappedRegion& operator=(const PosixMappedRegion&) = delete;

  std::span<std::byte> Bytes() override { return {static_cast<std::byte*>(address_), size_}; }

 private:
  void* address_;
  std::size_t size_;
  std::string unlinkName_;
};

// An exclusive flock on its own shared-memory object. The kernel drops the lock when the last
// descriptor of its holder is closed, so a holder that dies leaves it free.
class PosixNamedLock : public platform::NamedLock {
 public:
  PosixNamedLock(UniqueFd fd, std::string unlinkName)
      : fd_(std::move(fd)), unlinkName_(std::move(unlinkName)) {}
  ~PosixNamedLock() override {
    if (!unlinkName_.empty())
      ::shm_unlink(unlinkName_.c_str());
  }
  PosixNamedLock(const PosixNamedLock&) = delete;
  PosixNamedLock& operator=(const PosixNamedLock&) = delete;

  bool Acquire() override {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR)
        return false;
    }
    return true;
  }

  void Release() override { ::flock(fd_.get(), LOCK_UN); }

 private:
  UniqueFd fd_;
  std::string unlinkName_;
};

// Maps `size` bytes of the object behind `fd` for reading and writing; null on failure.
void* MapShared(int fd, std::size_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return address == MAP_FAILED ? nullptr : address;
}

}  // namespace

std::string ShmObjectName(std::u16string_view name) {
  if (!name.empty() && name.front() == u'/')
    name.remove_prefix(1);
  if (name.empty() || name.find(u'\0') != std::u16string_view::npos ||
      name.find(u'/') != std::u16string_view::npos) {
    return {};
  }
  std::string objectName = "/";
  objectName.append(WideToUtf8(name));
  return objectName;
}

platform::GuidBytes GuidFromRfcBytes(const unsigned char (&rfc)[16]) {
  // RFC order stores the first three groups big-endian; the GUID layout little-endian.
  return {rfc[3], rfc[2], rfc[1],  rfc[0],  rfc[5],  rfc[4],  rfc[7],  rfc[6],
          rfc[8], rfc[9], rfc[10], rfc[11], rfc[12], rfc[13], rfc[14], rfc[15]};
}

bool PosixSharedMemory::NewGuid(platform::GuidBytes& guid) {
  uuid_t rfc;
  // -1 only says that no daemon vouched for uniqueness across processes; the UUID is still
  // made, which is what a locally unique result means elsewhere too.
  (void)uuid_generate_time_safe(rfc);
  guid = GuidFromRfcBytes(rfc);
  return true;
}

std::unique_ptr<platform::MappedRegion> PosixSharedMemory::CreateRegion(
    std::u16string_view name, std::size_t size, const platform::ObjectOptions& options) {
  const std::string objectName = ShmObjectName(name);
  if (objectName.empty() || size == 0)
    return nullptr;
  UniqueFd fd(
      ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ModeFor(options)));
  if (!fd)
    return nullptr;
  // From here the object is ours; a failure removes it again. The umask must not narrow or
  // widen the mode.
  const auto fail = [&]() -> std::unique_ptr<platform::MappedRegion> {
    ::shm_unlink(objectName.c_str());
    return nullptr;
  };
  if (::fchmod(fd.get(), ModeFor(options)) != 0)
    return fail();
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return fail();
  void* address = MapShared(fd.get(), size);
  if (address == nullptr)
    return fail();
  return std::make_unique<PosixMappedRegion>(address, size, objectName);
}

std::unique_ptr<platform::MappedRegion> PosixSharedMemory::OpenRegion(std::u16string_view name,
                                                                      std::size_t minimumSize) {
  const std::string objectName = ShmObjectName(name);
  if (objectName.empty())
    return nullptr;
  UniqueFd fd(::shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd)
    return nullptr;
  // The size is checked before mapping, so that nothing beyond the object is ever touched. A
  // region far larger than any header and record can be is refused as well: it cannot be the
  // SDK's, and mapping it would only waste address space.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size < minimumSize || size > MAX_OPENED_REGION_SIZE)
    return nullptr;
  void* address = MapShared(fd.get(), size);
  if (address == nullptr)
    return nullptr;
  return std::make_unique<PosixMappedRegion>(address, size, std::string());
}

std::unique_ptr<platform::NamedLock> PosixSharedMemory::OpenLock(
    std::u16string_view name, bool removeWithHandle, const platform::ObjectOptions& options) {
  const std::string objectName = ShmObjectName(name);
  if (objectName.empty())
    return nullptr;
  // Whichever side comes first creates the object; it is only ever locked, never written. An
  // object removed between the two opens is simply created on the next round.
  UniqueFd fd;
  for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
    fd.reset(
        ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ModeFor(options)));
    if (fd) {
      if (::fchmod(fd.get(), ModeFor(options)) != 0) {
        ::shm_unlink(objectName.c_str());
        return nullptr;
      }
    } else if (errno == EEXIST) {
      fd.reset(::shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0));
      if (!fd && errno != ENOENT)
        return nullptr;
    } else {
      return nullptr;
    }
  }
  if (!fd)
    return nullptr;
  return std::make_unique<PosixNamedLock>(std::move(fd),
                                          removeWithHandle ? objectName : std::string());
}

}  // namespace quillet_impl::posix
