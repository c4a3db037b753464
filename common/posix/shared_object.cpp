#include "common/posix/shared_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errno_reason.h"

namespace quillet_common::posix {

std::unique_ptr<SharedObject> SharedObject::Create(const std::string& name, mode_t mode) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    return nullptr;
  std::unique_ptr<SharedObject> object(new SharedObject(fd, name));
  // From here the object is ours, and goes again if this fails. The umask must not narrow or
  // widen the mode.
  object->removeWithHandle_ = true;
  if (::fchmod(fd, mode) != 0)
    return nullptr;
  object->removeWithHandle_ = false;
  return object;
}

std::unique_ptr<SharedObject> SharedObject::Open(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0)
    return nullptr;
  return std::unique_ptr<SharedObject>(new SharedObject(fd, name));
}

SharedObject::~SharedObject() {
  const int savedErrno = errno;
  if (removeWithHandle_ && NameIsStillOurs())
    ::shm_unlink(name_.c_str());
  ::close(fd_);
  errno = savedErrno;
}

// Whether the name still leads to this object: a peer may have removed it and somebody made a
// new one under it since.
bool SharedObject::NameIsStillOurs() const {
  struct stat ours {};
  struct stat named {};
  const int fd = ::shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const bool same = ::fstat(fd_, &ours) == 0 && ::fstat(fd, &named) == 0 &&
                    ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
  ::close(fd);
  return same;
}

bool SharedObject::RemoveNow() {
  if (removed_)
    return true;
  if (::shm_unlink(name_.c_str()) != 0 && errno != ENOENT)
    return false;
  removed_ = true;
  removeWithHandle_ = false;
  return true;
}

bool SharedObject::Resize(std::size_t size) {
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

std::optional<std::size_t> SharedObject::Size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0)
    return std::nullopt;
  if (!S_ISREG(info.st_mode) || info.st_size < 0) {
    errno = EINVAL;
    return std::nullopt;
  }
  return static_cast<std::size_t>(info.st_size);
}

std::string SharedObject::UnsafeReason() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0)
    return quillet_common::SystemError("it cannot be examined");
  std::string reason;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    reason = "it belongs to user " + std::to_string(info.st_uid);
  } else if ((info.st_mode & S_IWOTH) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    reason = std::string("other users may write it (mode ") + mode + ")";
  }
  if (!reason.empty())
    errno = EPERM;
  return reason;
}

bool SharedObject::Lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

void SharedObject::Unlock() {
  ::flock(fd_, LOCK_UN);
}

std::unique_ptr<SharedMapping> SharedMapping::Map(const SharedObject& object, std::size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, object.fd(), 0);
  if (address == MAP_FAILED)
    return nullptr;
  return std::unique_ptr<SharedMapping>(new SharedMapping(address, size));
}

SharedMapping::~SharedMapping() {
  ::munmap(address_, size_);
}

}  // namespace quillet_common::posix
