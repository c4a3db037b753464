/*
 * Wraps POSIX shared memory: a SharedObject owns the descriptor of a named object, and a
 * SharedMapping owns one view of its bytes. A newly created object is empty, so Resize must come
 * before its mapping is used. Failures are reported through the return value, with the reason in
 * errno.
 */
#include "common/posix/shared_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillet_common::posix {

std::unique_ptr<SharedObject> SharedObject::Create(const std::string& name, mode_t mode) {
  // O_EXCL makes an existing name an error, so the removal on failure below can only hit an object
  // made here.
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
  // When fchmod fails in Create, this destructor runs before the caller sees null; the cleanup
  // must not replace fchmod's errno.
  const int savedErrno = errno;
  if (removeWithHandle_)
    ::shm_unlink(name_.c_str());
  ::close(fd_);
  errno = savedErrno;
}

bool SharedObject::RemoveNow() {
  // After a removal the name may belong to a newer object, which a second unlink would take away.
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

bool SharedObject::IsPrivateToUser() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0)
    return false;
  const uid_t user = ::geteuid();
  // Only write bits count: 0644 passes, 0660 fails.
  if ((info.st_uid != user && info.st_uid != 0) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

bool SharedObject::Lock() {
  // The lock belongs to the open descriptor, so two handles from separate Open calls exclude each
  // other even within one process.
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
