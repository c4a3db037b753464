// Shared memory port: named regions and named locks shared with the SDK process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "protocol/guid.h"

namespace quillet_core::platform {

using quillet_protocol::GuidBytes;

// A mapped view of a named region. Destroying it unmaps the view and releases the handle; a
// region made by CreateRegion is removed from the system as well, since nobody else can know
// its name.
class MappedRegion {
 public:
  virtual ~MappedRegion() = default;

  // The whole mapped region.
  virtual std::span<std::byte> Bytes() = 0;

  // How many bytes of the object there are now. Another process may shrink the object after it
  // was mapped (a read of a mapped page beyond its end is a fatal signal), so nothing past this
  // may be read, whatever Bytes() says. Where objects cannot shrink, the mapped size.
  virtual std::size_t CurrentSize() { return Bytes().size(); }

  // Takes the region's name off the system now, while the view and the handle stay usable:
  // nobody can open it by name any more, and nothing is left once the last handle goes, however
  // the process ends. Where names live only as long as their handles, there is nothing to do.
  virtual void RemoveName() {}
};

// A named lock that other processes can take under the same name.
class NamedLock {
 public:
  virtual ~NamedLock() = default;

  // Blocks until the lock is held; a lock whose previous holder died is taken like any other.
  // False when it cannot be had at all.
  virtual bool Acquire() = 0;
  virtual void Release() = 0;

  // As MappedRegion::RemoveName: the lock stays usable under its handle, its name goes now.
  virtual void RemoveName() {}
};

struct ObjectOptions {
  bool globalNamespace = false;  // machine-wide objects readable and writable by every user
};

class SharedMemory {
 public:
  virtual ~SharedMemory() = default;

  // A new GUID, unique on this machine (random where the system offers it); false on failure.
  virtual bool NewGuid(GuidBytes& guid) = 0;

  // Makes a new, zero-filled region of `size` bytes. Fails when the name already exists.
  virtual std::unique_ptr<MappedRegion> CreateRegion(std::u16string_view name, std::size_t size,
                                                     const ObjectOptions& options) = 0;

  // Opens and maps an existing region for reading and writing. Fails, without mapping it, when
  // it is smaller than `minimumSize`.
  virtual std::unique_ptr<MappedRegion> OpenRegion(std::u16string_view name,
                                                   std::size_t minimumSize) = 0;

  // Opens the named lock, creating it when it does not exist yet. With `removeWithHandle` the
  // lock object is removed from the system when the returned handle is destroyed.
  virtual std::unique_ptr<NamedLock> OpenLock(std::u16string_view name, bool removeWithHandle,
                                              const ObjectOptions& options) = 0;
};

}  // namespace quillet_core::platform
