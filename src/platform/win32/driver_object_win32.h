// The driver's control object on Windows: an IDispatch called by DISPID with VARIANTs, its
// event interface found from its type information, and connection points for the events.
#pragma once

#include <map>
#include <memory>

#include "platform/driver_object.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/event_sink_win32.h"
#include "platform/win32/windows_api.h"

#include <oaidl.h>
#include <ocidl.h>

namespace quillet_core::win32 {

class Win32DriverObject : public platform::DriverObject {
 public:
  // Takes over the reference to `dispatch`.
  explicit Win32DriverObject(IDispatch* dispatch) : dispatch_(dispatch) {}
  // Ends the connections still open, then releases the object.
  ~Win32DriverObject() override;
  Win32DriverObject(const Win32DriverObject&) = delete;
  Win32DriverObject& operator=(const Win32DriverObject&) = delete;

  platform::DispatchOutcome Invoke(std::int32_t dispid, platform::DispatchKind kind,
                                   std::span<const platform::DispatchValue> args) override;
  bool FindEventInterface(platform::EventInterface& events) override;
  bool Advise(const platform::EventInterface& events, platform::EventSink& sink,
              std::uint32_t& cookie) override;
  bool Unadvise(const platform::EventInterface& events, std::uint32_t cookie) override;

 private:
  // The connection point of the event interface, or null.
  ComPtr<IConnectionPoint> ConnectionPoint(const GUID& eventInterface);

  // The sinks of the open connections, by cookie. Declared before the object, so that the
  // object's last reference goes first.
  std::map<std::uint32_t, std::unique_ptr<EventSinkDispatch>> sinks_;
  ComPtr<IDispatch> dispatch_;
};

}  // namespace quillet_core::win32
