#include "platform/win32/event_sink_win32.h"

#include <oleauto.h>

#include <cstring>
#include <vector>

#include "platform/win32/variant_conversion.h"

namespace quillet_core::win32 {
namespace {

// A FUNCDESC, released back to its type information when the owner goes.
class FuncDescription {
 public:
  // Takes over the description but only borrows info, which must outlive this object; in Invoke
  // the sink's typeInfo_ holds it. A null description is allowed and releases nothing.
  FuncDescription(ITypeInfo* info, FUNCDESC* description)
      : info_(info), description_(description) {}
  ~FuncDescription() {
    if (description_ != nullptr)
      info_->ReleaseFuncDesc(description_);
  }
  FuncDescription(const FuncDescription&) = delete;
  FuncDescription& operator=(const FuncDescription&) = delete;

  const FUNCDESC* get() const { return description_; }

 private:
  ITypeInfo* info_;
  FUNCDESC* description_;
};

// The description of the event `dispid` of the interface, or null.
FUNCDESC* FindFunction(ITypeInfo* info, DISPID dispid) {
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes)) || attributes == nullptr)
    return nullptr;
  const WORD functions = attributes->cFuncs;
  info->ReleaseTypeAttr(attributes);
  for (WORD i = 0; i < functions; ++i) {
    FUNCDESC* description = nullptr;
    if (FAILED(info->GetFuncDesc(i, &description)) || description == nullptr)
      continue;
    // A match is returned unreleased, so the caller must give it back to the same type
    // information; the others are released as the loop passes them.
    if (description->memid == dispid)
      return description;
    info->ReleaseFuncDesc(description);
  }
  return nullptr;
}

}  // namespace

// The bytes are the structure's memory image, not the order of the printed form: on little-endian
// Windows a first field of 0x00020400 is stored as 00 04 02 00.
GUID ToGuid(const platform::GuidBytes& bytes) {
  GUID guid{};
  static_assert(sizeof guid == sizeof bytes);
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return guid;
}

platform::GuidBytes FromGuid(const GUID& guid) {
  platform::GuidBytes bytes{};
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

EventSinkDispatch::EventSinkDispatch(platform::EventSink& sink,
                                     const platform::EventInterface& events)
    : sink_(sink), events_(events) {}

HRESULT STDMETHODCALLTYPE EventSinkDispatch::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr)
    return E_POINTER;
  // Besides the two standard interfaces, the driver may ask for its own event interface. That is a
  // dispatch interface, so the same IDispatch pointer serves for all three.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
      IsEqualIID(iid, ToGuid(events_.interfaceId))) {
    *object = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE EventSinkDispatch::GetTypeInfoCount(UINT* count) {
  if (count == nullptr)
    return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EventSinkDispatch::GetTypeInfo(UINT index, LCID /*locale*/,
                                                         ITypeInfo** info) {
  if (info == nullptr)
    return E_POINTER;
  *info = nullptr;
  if (index != 0)
    return DISP_E_BADINDEX;
  ITypeInfo* eventInfo = EventTypeInfo();
  if (eventInfo == nullptr)
    return TYPE_E_ELEMENTNOTFOUND;
  // EventTypeInfo returns a borrowed pointer; the caller of GetTypeInfo must get a reference of
  // its own to release.
  eventInfo->AddRef();
  *info = eventInfo;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EventSinkDispatch::GetIDsOfNames(REFIID /*iid*/, LPOLESTR* names,
                                                           UINT count, LCID /*locale*/,
                                                           DISPID* ids) {
  ITypeInfo* eventInfo = EventTypeInfo();
  if (eventInfo == nullptr)
    return TYPE_E_ELEMENTNOTFOUND;
  return eventInfo->GetIDsOfNames(names, count, ids);
}

// An event whose description cannot be read is answered with success and dropped; so is one
// the type library does not list.
HRESULT STDMETHODCALLTYPE EventSinkDispatch::Invoke(DISPID dispid, REFIID /*iid*/, LCID /*locale*/,
                                                    WORD /*flags*/, DISPPARAMS* params,
                                                    VARIANT* /*result*/, EXCEPINFO* /*exception*/,
                                                    UINT* argumentError) {
  ITypeInfo* eventInfo = EventTypeInfo();
  if (eventInfo == nullptr)
    return S_OK;
  FuncDescription description(eventInfo, FindFunction(eventInfo, dispid));
  if (description.get() == nullptr)
    return S_OK;

  // Positional arguments arrive last first; the handler takes them in parameter order.
  const UINT given = params != nullptr ? params->cArgs : 0;
  const UINT declared = static_cast<UINT>(description.get()->cParams);
  std::vector<platform::DispatchValue> arguments;
  // The shorter count wins: with two parameters declared and three arguments given, the third is
  // ignored, and with one given the handler receives a list of one.
  for (UINT i = 0; i < declared && i < given; ++i) {
    VARIANT& argument = params->rgvarg[given - 1 - i];
    const VARTYPE type = description.get()->lprgelemdescParam[i].tdesc.vt;
    OwnedVariant converted;
    HRESULT hr = S_OK;
    // These types name no plain value to convert to, so the argument keeps its own type, and
    // VariantCopyInd replaces a by-reference argument with a copy of the value it points to.
    if (type == VT_PTR || type == VT_USERDEFINED || type == VT_VARIANT) {
      hr = ::VariantCopyInd(converted.get(), &argument);
    } else {
      // The argument is brought to the declared type: for a VT_I4 parameter, a string "12" arrives
      // as the integer 12.
      hr = ::VariantChangeType(converted.get(), &argument, 0, type);
    }
    // One failed conversion drops the whole event before the sink is called. The index reported is
    // the position in rgvarg, not the parameter number: for the first of three arguments it is 2.
    if (FAILED(hr)) {
      if (argumentError != nullptr)
        *argumentError = given - 1 - i;
      return hr;
    }
    arguments.push_back(FromVariant(*converted.get()));
  }
  // The sink's return value goes back to the driver as the result of the event call.
  return sink_.Invoke(dispid, arguments);
}

// The pointer returned is borrowed from typeInfo_ and valid as long as this sink. Only success is
// remembered: after a failure typeInfo_ is still null, so the next call tries to load the library
// again.
ITypeInfo* EventSinkDispatch::EventTypeInfo() {
  if (typeInfo_)
    return typeInfo_.get();
  const GUID library = ToGuid(events_.typeLibrary);
  ComPtr<ITypeLib> typeLibrary;
  if (FAILED(::LoadRegTypeLib(library, events_.majorVersion, events_.minorVersion, 0,
                              typeLibrary.out()))) {
    return nullptr;
  }
  const GUID eventInterface = ToGuid(events_.interfaceId);
  if (FAILED(typeLibrary->GetTypeInfoOfGuid(eventInterface, typeInfo_.out())))
    return nullptr;
  return typeInfo_.get();
}

}  // namespace quillet_core::win32
