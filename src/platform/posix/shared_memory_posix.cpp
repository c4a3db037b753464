#include "platform/posix/shared_memory_posix.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <cerrno>

#include "common/posix/shared_object.h"
#include "common/text_conversion.h"
#include "platform/posix/unique_fd.h"

namespace quillet_core::posix {

using quillet_common::WideToUtf8;
using quillet_common::posix::SharedMapping;
using quillet_common::posix::SharedObject;
using quillet_protocol::GuidFromRfcBytes;

namespace {

// Our own objects are for this user alone; machine-wide ones for every user.
mode_t ModeFor(const platform::ObjectOptions& options) {
  return options.globalNamespace ? 0666 : 0600;
}

// A mapping of a shared-memory object; the object goes with it when the handle owns it.
class PosixMappedRegion : public platform::MappedRegion {
 public:
  PosixMappedRegion(std::unique_ptr<SharedObject> object, std::unique_ptr<SharedMapping> mapping)
      : object_(std::move(object)), mapping_(std::move(mapping)) {}

  std::span<std::byte> Bytes() override { return {mapping_->data(), mapping_->size()}; }

  // The object's size now (fstat); 0 when it cannot be had, so that nothing is read then.
  std::size_t CurrentSize() override { return object_->Size().value_or(0); }

  void RemoveName() override { object_->RemoveNow(); }

 private:
  // Declared first, so that the view is unmapped before the object goes.
  std::unique_ptr<SharedObject> object_;
  std::unique_ptr<SharedMapping> mapping_;
};

// An exclusive flock on its own shared-memory object. The kernel drops the lock when the last
// descriptor of its holder is closed, so a holder that dies leaves it free.
class PosixNamedLock : public platform::NamedLock {
 public:
  explicit PosixNamedLock(std::unique_ptr<SharedObject> object) : object_(std::move(object)) {}

  bool Acquire() override { return object_->Lock(); }
  void Release() override { object_->Unlock(); }
  void RemoveName() override { object_->RemoveNow(); }

 private:
  std::unique_ptr<SharedObject> object_;
};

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

bool PosixSharedMemory::NewGuid(platform::GuidBytes& guid) {
  uuid_t rfc;
  // Random (version 4), never time-based: the time-based generator sets the process's umask
  // to 0 while it opens its clock file, and any program another thread starts meanwhile
  // inherits that. A random name is not guessable either, so nobody can create the objects
  // first.
  uuid_generate_random(rfc);
  guid = GuidFromRfcBytes(rfc);
  return true;
}

std::unique_ptr<platform::MappedRegion> PosixSharedMemory::CreateRegion(
    std::u16string_view name, std::size_t size, const platform::ObjectOptions& options) {
  const std::string objectName = ShmObjectName(name);
  if (objectName.empty() || size == 0)
    return nullptr;
  auto object = SharedObject::Create(objectName, ModeFor(options));
  if (object == nullptr)
    return nullptr;
  // From here the object is ours; a failure removes it again.
  object->RemoveWithHandle();
  if (!object->Resize(size))
    return nullptr;
  auto mapping = SharedMapping::Map(*object, size);
  if (mapping == nullptr)
    return nullptr;
  return std::make_unique<PosixMappedRegion>(std::move(object), std::move(mapping));
}

std::unique_ptr<platform::MappedRegion> PosixSharedMemory::OpenRegion(std::u16string_view name,
                                                                      std::size_t minimumSize) {
  const std::string objectName = ShmObjectName(name);
  if (objectName.empty())
    return nullptr;
  auto object = SharedObject::Open(objectName);
  if (object == nullptr)
    return nullptr;
  // A region another user made, or one that others may write, is not the SDK's: its record
  // could be changed under us (or the object shrunk) by somebody else.
  if (!object->IsPrivateToUser())
    return nullptr;
  // The size is checked before mapping, so that nothing beyond the object is ever touched. A
  // region far larger than any header and record can be is refused as well: it cannot be the
  // SDK's, and mapping it would only waste address space.
  const std::optional<std::size_t> size = object->Size();
  if (!size || *size == 0 || *size < minimumSize || *size > MAX_OPENED_REGION_SIZE)
    return nullptr;
  auto mapping = SharedMapping::Map(*object, *size);
  if (mapping == nullptr)
    return nullptr;
  return std::make_unique<PosixMappedRegion>(std::move(object), std::move(mapping));
}

std::unique_ptr<platform::NamedLock> PosixSharedMemory::OpenLock(
    std::u16string_view name, bool removeWithHandle, const platform::ObjectOptions& options) {
  const std::string objectName = ShmObjectName(name);
  if (objectName.empty())
    return nullptr;
  // Whichever side comes first creates the object; it is only ever locked, never written. An
  // object removed between the two opens is simply created on the next round.
  std::unique_ptr<SharedObject> object;
  for (int attempt = 0; attempt < 3 && object == nullptr; ++attempt) {
    object = SharedObject::Create(objectName, ModeFor(options));
    if (object == nullptr && errno == EEXIST) {
      object = SharedObject::Open(objectName);
      if (object == nullptr && errno != ENOENT)
        return nullptr;
      // Somebody else's lock object (or one others may open and hold) is never waited on: a
      // squatter could keep it locked for ever. Machine-wide objects are every user's.
      if (object != nullptr && !options.globalNamespace && !object->IsPrivateToUser())
        return nullptr;
    } else if (object == nullptr) {
      return nullptr;
    }
  }
  if (object == nullptr)
    return nullptr;
  if (removeWithHandle)
    object->RemoveWithHandle();
  return std::make_unique<PosixNamedLock>(std::move(object));
}

}  // namespace quillet_core::posix
