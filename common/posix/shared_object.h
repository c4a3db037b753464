// Named POSIX shared-memory objects (shm_open): created exclusively with an exact mode, opened,
// sized, mapped and locked with flock. Nothing here knows what the objects are used for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quillet_common::posix {

// One open shared-memory object. Closing it never removes the object from the system, unless
// RemoveWithHandle was asked for. Failures leave errno set.
class SharedObject {
 public:
  // Creates `name` ("/x") exclusively, with exactly `mode` whatever the umask; fails with
  // EEXIST when it exists already. A created object is removed again if this fails later.
  static std::unique_ptr<SharedObject> Create(const std::string& name, mode_t mode);
  // Opens the existing object `name` for reading and writing.
  static std::unique_ptr<SharedObject> Open(const std::string& name);

  ~SharedObject();
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  // The object is removed from the system when this handle goes.
  void RemoveWithHandle() { removeWithHandle_ = true; }

  // Removes the object's name from the system now; the object itself lives on for every
  // descriptor still open on it. The handle then removes nothing more when it goes (a name made
  // again meanwhile is somebody else's). False, with errno, when the name could not be removed.
  bool RemoveNow();
  // Whether the name has been removed through this handle.
  bool removed() const { return removed_; }

  // Sets the object's size.
  bool Resize(std::size_t size);
  // The object's current size; nullopt when it cannot be read or the object is no regular one.
  std::optional<std::size_t> Size() const;

  // Whether the object is this user's alone: owned by the process's effective user (or by
  // root) and writable by nobody else. An object another user made first, or one anybody may
  // write, is not (errno EPERM); nor is one that cannot be examined.
  bool IsPrivateToUser() const;

  // Waits for the exclusive flock on the object (a holder that dies frees it); Unlock drops it.
  bool Lock();
  void Unlock();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  SharedObject(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int fd_;
  std::string name_;
  bool removeWithHandle_ = false;
  bool removed_ = false;
};

// A shared read-write mapping of an object's first `size` bytes, unmapped when it goes.
class SharedMapping {
 public:
  static std::unique_ptr<SharedMapping> Map(const SharedObject& object, std::size_t size);
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  std::byte* data() const { return static_cast<std::byte*>(address_); }
  std::size_t size() const { return size_; }

 private:
  SharedMapping(void* address, std::size_t size) : address_(address), size_(size) {}

  void* address_;
  std::size_t size_;
};

}  // namespace quillet_common::posix
