// Driver port: the PDF printer driver's control object, called by DISPID, and its events.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shared_memory.h"  // GuidBytes
#include "protocol/dispatch_value.h"

namespace quillet_core::platform {

// Automation types of arguments and results, by their VARTYPE numbers.
enum class VarType : std::uint16_t {
  Empty = 0,
  I2 = 2,
  I4 = 3,
  Bstr = 8,
  Bool = 11,
  UI1 = 17,
  ByRefUI1 = 0x4000 | 17,
};

using quillet_protocol::ByteBufferRef;
using quillet_protocol::DispatchKind;
using quillet_protocol::DispatchValue;
using quillet_protocol::VariantBool;

// What a call returned: a failure code (an HRESULT, negative on failure) with the driver's own
// description of it, or a result.
struct DispatchOutcome {
  std::int32_t code = 0;
  std::u16string errorDescription;
  DispatchValue result;
  bool Failed() const { return code < 0; }
};

// The driver's default source interface, as its type library names it.
struct EventInterface {
  GuidBytes typeLibrary{};
  GuidBytes interfaceId{};
  std::uint16_t majorVersion = 0;
  std::uint16_t minorVersion = 0;
};

// The receiving side of the driver's events. The adapter converts each event's arguments to the
// types the driver declares for it before calling in.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Returns an HRESULT (0 for success).
  virtual std::int32_t Invoke(std::int32_t dispid, std::span<const DispatchValue> args) = 0;
};

class DriverObject {
 public:
  virtual ~DriverObject() = default;  // releases the reference

  // One dispatch call by DISPID with positional arguments (a buffer argument is written into).
  virtual DispatchOutcome Invoke(std::int32_t dispid, DispatchKind kind,
                                 std::span<const DispatchValue> args) = 0;

  // The object's default source interface and its type library; false when it has none.
  virtual bool FindEventInterface(EventInterface& events) = 0;

  // Connects `sink` to the object's events of `events`; the cookie names the connection.
  virtual bool Advise(const EventInterface& events, EventSink& sink, std::uint32_t& cookie) = 0;
  virtual bool Unadvise(const EventInterface& events, std::uint32_t cookie) = 0;
};

// A loaded driver library.
class DriverLibrary {
 public:
  virtual ~DriverLibrary() = default;  // frees the library, unless KeepLoaded was called

  // Asks the library's class factory for an object of `classId` seen through `interfaceId`;
  // null when it has no factory, does not know the class or refuses.
  virtual std::unique_ptr<DriverObject> CreateObject(const GuidBytes& classId,
                                                     const GuidBytes& interfaceId) = 0;

  // Whether the library agrees to be freed now (false when it has no such export).
  virtual bool CanUnloadNow() = 0;

  // The library stays loaded until the process ends, whatever happens to this handle.
  virtual void KeepLoaded() = 0;
};

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Loads the library at `path`, exactly as written; null on failure.
  virtual std::unique_ptr<DriverLibrary> Load(std::u16string_view path) = 0;
};

}  // namespace quillet_core::platform
