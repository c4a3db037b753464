#include "platform/posix/library_loader_posix.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/text_conversion.h"
#include "protocol/driver_abi.h"
#include "protocol/driver_values.h"

namespace quillet_core::posix {
namespace {

using platform::DispatchKind;
using platform::DispatchOutcome;
using platform::DispatchValue;
using platform::EventInterface;
using platform::EventSink;
using platform::GuidBytes;
using quillet_common::WideToUtf8;
using quillet_protocol::ConvertEventArgument;
using quillet_protocol::ErrorDescriptionText;
using quillet_protocol::FreeAbiValue;
using quillet_protocol::FromAbiValue;
using quillet_protocol::ToAbiKind;
using quillet_protocol::ToAbiValue;

// Room for a driver's error description, in UTF-16 units with the terminator.
constexpr std::int32_t ERROR_CAPACITY = 1024;
// More parameters than any event plausibly declares: a larger count is taken as garbage.
constexpr std::int32_t MAX_EVENT_PARAMETERS = 64;

// The host side handed to one library. It forwards watch requests to the run loop and remembers
// them, so that nothing the library asked for stays watched once its code is unmapped, and so
// that the library cannot unwatch a descriptor it never watched (the loop's own, say).
class DriverHost {
 public:
  explicit DriverHost(FdWatcher& watcher) : watcher_(watcher) {
    host_.abi_version = QUILLET_DRIVER_ABI_VERSION;
    host_.context = this;
    host_.watch_fd = &DriverHost::WatchFd;
    host_.unwatch_fd = &DriverHost::UnwatchFd;
  }
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  const qdrv_host* get() const { return &host_; }

  // Unwatches every descriptor the library left watched.
  void UnwatchAll() {
    for (int fd : watched_)
      watcher_.Unwatch(fd);
    watched_.clear();
  }

 private:
  // qdrv_host.watch_fd: watches `fd` for the library.
  static std::int32_t WatchFd(void* context, int fd, void (*ready)(void*), void* argument) {
    auto& self = *static_cast<DriverHost*>(context);
    if (fd < 0 || ready == nullptr)
      return QDRV_E_INVALIDARG;
    if (!self.watcher_.Watch(fd, [ready, argument] { ready(argument); }))
      return QDRV_E_FAIL;
    self.watched_.insert(fd);
    return QDRV_S_OK;
  }

  // qdrv_host.unwatch_fd: stops watching `fd`, if the library watched it.
  static void UnwatchFd(void* context, int fd) {
    auto& self = *static_cast<DriverHost*>(context);
    if (self.watched_.erase(fd) != 0)
      self.watcher_.Unwatch(fd);
  }

  FdWatcher& watcher_;
  qdrv_host host_{};
  std::set<int> watched_;
};

// Hosts of libraries that stay loaded until the process ends: their code may still call them.
// Never destroyed, so that such a library may use its host even from its own exit handlers.
std::vector<std::unique_ptr<DriverHost>>& KeptHosts() {
  static auto* hosts = new std::vector<std::unique_ptr<DriverHost>>;
  return *hosts;
}

// A GUID as the ABI carries it (the same 16 bytes).
qdrv_guid ToAbiGuid(const GuidBytes& guid) {
  qdrv_guid out{};
  std::memcpy(out.bytes, guid.data(), sizeof out.bytes);
  return out;
}

// A GUID from the ABI.
GuidBytes FromAbiGuid(const qdrv_guid& guid) {
  GuidBytes out{};
  std::memcpy(out.data(), guid.bytes, out.size());
  return out;
}

// Reads the declared parameter types of event `dispid`; false when the driver cannot say.
bool ReadParameterTypes(qdrv_object* object, std::int32_t dispid,
                        std::vector<std::uint16_t>& types) {
  types.assign(16, 0);
  // A second round only when the first array was too small.
  for (int round = 0; round < 2; ++round) {
    std::int32_t count = -1;
    if (object->vtbl->event_parameter_types(object, dispid, types.data(),
                                            static_cast<std::int32_t>(types.size()), &count) < 0) {
      return false;
    }
    if (count < 0 || count > MAX_EVENT_PARAMETERS)
      return false;
    const bool fitted = static_cast<std::size_t>(count) <= types.size();
    types.resize(static_cast<std::size_t>(count));
    if (fitted)
      return true;
  }
  return false;
}

// Frees a string result the driver allocated, however the call ends.
class OwnedResult {
 public:
  explicit OwnedResult(qdrv_value& value) : value_(value) {}
  ~OwnedResult() { FreeAbiValue(value_); }
  OwnedResult(const OwnedResult&) = delete;
  OwnedResult& operator=(const OwnedResult&) = delete;

 private:
  qdrv_value& value_;
};

// Whether an object's table is of our version and complete.
bool IsUsable(const qdrv_object& object) {
  const qdrv_object_vtbl* vtbl = object.vtbl;
  return vtbl != nullptr && vtbl->abi_version == QUILLET_DRIVER_ABI_VERSION &&
         vtbl->release != nullptr && vtbl->invoke != nullptr && vtbl->event_interface != nullptr &&
         vtbl->event_parameter_types != nullptr && vtbl->advise != nullptr &&
         vtbl->unadvise != nullptr;
}

// The port's DriverObject over one qdrv_object reference.
class PosixDriverObject final : public platform::DriverObject {
 public:
  explicit PosixDriverObject(qdrv_object* object) : object_(object) {}
  // Releases the reference; the sink bridges go after it, so the driver cannot reach a freed one.
  ~PosixDriverObject() override { object_->vtbl->release(object_); }
  PosixDriverObject(const PosixDriverObject&) = delete;
  PosixDriverObject& operator=(const PosixDriverObject&) = delete;

  DispatchOutcome Invoke(std::int32_t dispid, DispatchKind kind,
                         std::span<const DispatchValue> args) override;
  bool FindEventInterface(EventInterface& events) override;
  bool Advise(const EventInterface& events, EventSink& sink, std::uint32_t& cookie) override;
  bool Unadvise(const EventInterface& events, std::uint32_t cookie) override;

 private:
  // What the driver's sink pointer leads to for one connection.
  struct SinkBridge {
    qdrv_object* object = nullptr;
    EventSink* sink = nullptr;
    qdrv_event_sink abiSink{};
    std::uint32_t cookie = 0;
  };

  static std::int32_t DeliverEvent(void* context, std::int32_t dispid, const qdrv_value* args,
                                   std::int32_t count);

  qdrv_object* object_;
  std::vector<std::unique_ptr<SinkBridge>> bridges_;
};

// Calls the driver by DISPID; a string result is copied and freed, a failure brings its text.
DispatchOutcome PosixDriverObject::Invoke(std::int32_t dispid, DispatchKind kind,
                                          std::span<const DispatchValue> args) {
  DispatchOutcome outcome;
  if (args.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    outcome.code = QDRV_DISP_E_BADPARAMCOUNT;
    return outcome;
  }
  std::vector<qdrv_value> abiArgs(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!ToAbiValue(args[i], abiArgs[i])) {
      outcome.code = QDRV_E_INVALIDARG;
      return outcome;
    }
  }
  qdrv_value result{};
  result.type = QDRV_VT_EMPTY;
  std::array<std::uint16_t, ERROR_CAPACITY> error{};
  outcome.code = object_->vtbl->invoke(object_, dispid, ToAbiKind(kind), abiArgs.data(),
                                       static_cast<std::int32_t>(abiArgs.size()), &result,
                                       error.data(), ERROR_CAPACITY);
  OwnedResult owned(result);
  if (outcome.Failed()) {
    outcome.errorDescription = ErrorDescriptionText(error.data(), error.size());
    return outcome;
  }
  if (!FromAbiValue(result, outcome.result)) {
    outcome.code = QDRV_DISP_E_TYPEMISMATCH;
    outcome.result = std::monostate{};
  }
  return outcome;
}

// Asks the driver for its default source interface.
bool PosixDriverObject::FindEventInterface(EventInterface& events) {
  qdrv_guid typeLibrary{};
  qdrv_guid interfaceId{};
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  if (object_->vtbl->event_interface(object_, &typeLibrary, &interfaceId, &major, &minor) < 0) {
    return false;
  }
  events.typeLibrary = FromAbiGuid(typeLibrary);
  events.interfaceId = FromAbiGuid(interfaceId);
  events.majorVersion = major;
  events.minorVersion = minor;
  return true;
}

// Connects `sink` through a bridge that converts each event's arguments first.
bool PosixDriverObject::Advise(const EventInterface& events, EventSink& sink,
                               std::uint32_t& cookie) {
  auto bridge = std::make_unique<SinkBridge>();
  bridge->object = object_;
  bridge->sink = &sink;
  bridge->abiSink.context = bridge.get();
  bridge->abiSink.invoke = &PosixDriverObject::DeliverEvent;
  const qdrv_guid interfaceId = ToAbiGuid(events.interfaceId);
  std::uint32_t newCookie = 0;
  if (object_->vtbl->advise(object_, &interfaceId, &bridge->abiSink, &newCookie) < 0) {
    return false;
  }
  bridge->cookie = newCookie;
  bridges_.push_back(std::move(bridge));
  cookie = newCookie;
  return true;
}

// Disconnects the connection `cookie`; its bridge goes only once the driver has let go of it.
bool PosixDriverObject::Unadvise(const EventInterface& events, std::uint32_t cookie) {
  const qdrv_guid interfaceId = ToAbiGuid(events.interfaceId);
  if (object_->vtbl->unadvise(object_, &interfaceId, cookie) < 0)
    return false;
  for (auto it = bridges_.begin(); it != bridges_.end(); ++it) {
    if ((*it)->cookie == cookie) {
      bridges_.erase(it);
      break;
    }
  }
  return true;
}

// qdrv_event_sink.invoke: converts the arguments to the event's declared types and calls the
// sink. An event that cannot be delivered that way is dropped and answered with success.
std::int32_t PosixDriverObject::DeliverEvent(void* context, std::int32_t dispid,
                                             const qdrv_value* args, std::int32_t count) {
  const SinkBridge& bridge = *static_cast<const SinkBridge*>(context);
  std::vector<std::uint16_t> types;
  if (!ReadParameterTypes(bridge.object, dispid, types))
    return QDRV_S_OK;
  // Fewer arguments than declared would leave parameters unread, more would be misplaced.
  if (count < 0 || static_cast<std::size_t>(count) != types.size() ||
      (count > 0 && args == nullptr)) {
    return QDRV_S_OK;
  }
  std::vector<DispatchValue> converted(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (!ConvertEventArgument(args[i], types[i], converted[i]))
      return QDRV_S_OK;
  }
  // The sink may unadvise from inside: nothing of the bridge is used after this call.
  EventSink& sink = *bridge.sink;
  return sink.Invoke(dispid, converted);
}

// The port's DriverLibrary over one dlopen handle.
class PosixDriverLibrary final : public platform::DriverLibrary {
 public:
  PosixDriverLibrary(void* handle, FdWatcher& watcher)
      : handle_(handle), host_(std::make_unique<DriverHost>(watcher)) {}
  ~PosixDriverLibrary() override;
  PosixDriverLibrary(const PosixDriverLibrary&) = delete;
  PosixDriverLibrary& operator=(const PosixDriverLibrary&) = delete;

  std::unique_ptr<platform::DriverObject> CreateObject(const GuidBytes& classId,
                                                       const GuidBytes& interfaceId) override;
  bool CanUnloadNow() override;
  void KeepLoaded() override { keepLoaded_ = true; }

 private:
  void* handle_;
  std::unique_ptr<DriverHost> host_;
  bool keepLoaded_ = false;
};

// Unmaps the library, after taking back every watch it left behind; a library kept loaded
// keeps its host too.
PosixDriverLibrary::~PosixDriverLibrary() {
  if (keepLoaded_) {
    KeptHosts().push_back(std::move(host_));
    return;
  }
  host_->UnwatchAll();
  ::dlclose(handle_);
}

// Asks the library's exported factory for an object and checks its table before wrapping it.
std::unique_ptr<platform::DriverObject> PosixDriverLibrary::CreateObject(
    const GuidBytes& classId, const GuidBytes& interfaceId) {
  auto factory =
      reinterpret_cast<qdrv_get_class_object_fn>(::dlsym(handle_, QDRV_GET_CLASS_OBJECT_EXPORT));
  if (factory == nullptr)
    return nullptr;
  const qdrv_guid abiClass = ToAbiGuid(classId);
  const qdrv_guid abiInterface = ToAbiGuid(interfaceId);
  qdrv_object* object = nullptr;
  if (factory(QUILLET_DRIVER_ABI_VERSION, host_->get(), &abiClass, &abiInterface, &object) < 0 ||
      object == nullptr) {
    return nullptr;
  }
  if (!IsUsable(*object)) {
    // abi_version and release keep their places in every version, so this is still safe.
    if (object->vtbl != nullptr && object->vtbl->release != nullptr) {
      object->vtbl->release(object);
    }
    return nullptr;
  }
  return std::make_unique<PosixDriverObject>(object);
}

// Whether the library's "DllCanUnloadNow" exists and says yes.
bool PosixDriverLibrary::CanUnloadNow() {
  auto canUnload =
      reinterpret_cast<qdrv_can_unload_now_fn>(::dlsym(handle_, QDRV_CAN_UNLOAD_NOW_EXPORT));
  return canUnload != nullptr && canUnload() == QDRV_S_OK;
}

}  // namespace

PosixLibraryLoader::PosixLibraryLoader(FdWatcher& watcher) : watcher_(watcher) {}

// Opens the library at `path` with every symbol resolved now and none made global.
std::unique_ptr<platform::DriverLibrary> PosixLibraryLoader::Load(std::u16string_view path) {
  // An empty name would hand back the program itself, and a 0 unit would cut the path short.
  if (path.empty() || path.find(u'\0') != std::u16string_view::npos)
    return nullptr;
  void* handle = ::dlopen(WideToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return nullptr;
  return std::make_unique<PosixDriverLibrary>(handle, watcher_);
}

}  // namespace quillet_core::posix
