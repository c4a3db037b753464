// The module's event sink as the driver sees it: a dispatch interface written out by hand. It
// answers for IUnknown, IDispatch and the driver's event interface, reads each event's
// parameter types from the driver's registered type library, converts the arguments to them
// and hands the event to the core's sink.
#pragma once

#include "platform/driver_object.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/windows_api.h"

#include <oaidl.h>

namespace quillet_core::win32 {

class EventSinkDispatch : public IDispatch {
 public:
  EventSinkDispatch(platform::EventSink& sink, const platform::EventInterface& events);
  virtual ~EventSinkDispatch() = default;
  EventSinkDispatch(const EventSinkDispatch&) = delete;
  EventSinkDispatch& operator=(const EventSinkDispatch&) = delete;

  // IUnknown. The sink lives as long as its connection, so the count is not kept: both return 1.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  // IDispatch, answered from the driver's type library.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID iid, LCID locale, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                   UINT* argumentError) override;

  const platform::EventInterface& events() const { return events_; }

 private:
  // The event interface's type information from the registered type library, loaded on first
  // use; null when it cannot be had.
  ITypeInfo* EventTypeInfo();

  platform::EventSink& sink_;
  platform::EventInterface events_;
  ComPtr<ITypeInfo> typeInfo_;
};

// The GUID of the standard 16-byte layout.
GUID ToGuid(const platform::GuidBytes& bytes);
platform::GuidBytes FromGuid(const GUID& guid);

}  // namespace quillet_core::win32
