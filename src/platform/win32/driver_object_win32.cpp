#include "platform/win32/driver_object_win32.h"

#include <ocidl.h>
#include <oleauto.h>

#include <vector>

#include "platform/win32/variant_conversion.h"
#include "platform/win32/wide_string.h"

namespace quillet_core::win32 {
namespace {

// The arguments as a DISPPARAMS array (last argument first), cleared with the owner.
class ArgumentArray {
 public:
  ~ArgumentArray() {
    for (VARIANT& variant : variants_)
      ::VariantClear(&variant);
  }

  // False when an argument cannot be made (out of memory for a string).
  bool Fill(std::span<const platform::DispatchValue> args) {
    variants_.resize(args.size());
    // Each element is a valid empty VARIANT before the first conversion, so the destructor can
    // clear the whole array even when Fill stops halfway.
    for (VARIANT& variant : variants_)
      ::VariantInit(&variant);
    for (std::size_t i = 0; i < args.size(); ++i) {
      // With three arguments, variants_[0] takes args[2] and variants_[2] takes args[0].
      if (!ToVariant(args[args.size() - 1 - i], variants_[i]))
        return false;
    }
    return true;
  }

  VARIANT* data() { return variants_.empty() ? nullptr : variants_.data(); }
  UINT size() const { return static_cast<UINT>(variants_.size()); }

 private:
  std::vector<VARIANT> variants_;
};

// Frees the strings of an EXCEPINFO.
class ExceptionInfo {
 public:
  ExceptionInfo() = default;
  // SysFreeString accepts null, so a call that raised no exception leaves nothing to free here.
  ~ExceptionInfo() {
    ::SysFreeString(info_.bstrSource);
    ::SysFreeString(info_.bstrDescription);
    ::SysFreeString(info_.bstrHelpFile);
  }
  ExceptionInfo(const ExceptionInfo&) = delete;
  ExceptionInfo& operator=(const ExceptionInfo&) = delete;

  EXCEPINFO* get() { return &info_; }

 private:
  EXCEPINFO info_{};
};

WORD DispatchFlags(platform::DispatchKind kind) {
  switch (kind) {
    case platform::DispatchKind::PropertyGet:
      return DISPATCH_PROPERTYGET;
    case platform::DispatchKind::PropertyPut:
      return DISPATCH_PROPERTYPUT;
    case platform::DispatchKind::Method:
      break;
  }
  // Method leaves the switch by its break and ends here, as would a value outside the enumeration.
  return DISPATCH_METHOD;
}

// The event interface of the object's class: the first implemented interface whose flags are
// exactly default and source.
bool DefaultSourceOfClass(ITypeLib* library, const GUID& classId, GUID& eventInterface) {
  ComPtr<ITypeInfo> classInfo;
  if (FAILED(library->GetTypeInfoOfGuid(classId, classInfo.out())))
    return false;
  TYPEATTR* attributes = nullptr;
  if (FAILED(classInfo->GetTypeAttr(&attributes)) || attributes == nullptr)
    return false;
  // The count is copied out first, because the attributes belong to the type information and are
  // gone once released.
  const WORD implemented = attributes->cImplTypes;
  classInfo->ReleaseTypeAttr(attributes);
  for (WORD i = 0; i < implemented; ++i) {
    INT flags = 0;
    // The test is for equality, not for the two bits being set: an entry that is also marked
    // restricted is passed over.
    if (FAILED(classInfo->GetImplTypeFlags(i, &flags)) ||
        flags != (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) {
      continue;
    }
    HREFTYPE reference = 0;
    ComPtr<ITypeInfo> interfaceInfo;
    if (FAILED(classInfo->GetRefTypeOfImplType(i, &reference)) ||
        FAILED(classInfo->GetRefTypeInfo(reference, interfaceInfo.out()))) {
      return false;
    }
    TYPEATTR* interfaceAttributes = nullptr;
    if (FAILED(interfaceInfo->GetTypeAttr(&interfaceAttributes)) || interfaceAttributes == nullptr)
      return false;
    eventInterface = interfaceAttributes->guid;
    interfaceInfo->ReleaseTypeAttr(interfaceAttributes);
    return true;
  }
  return false;
}

}  // namespace

Win32DriverObject::~Win32DriverObject() {
  // This has to run while dispatch_ is still held, since ConnectionPoint queries that object for
  // its connection points.
  for (auto& [cookie, sink] : sinks_) {
    ComPtr<IConnectionPoint> point = ConnectionPoint(ToGuid(sink->events().interfaceId));
    if (point)
      point->Unadvise(cookie);
  }
  // The sinks go last: their reference counts are not kept, so until the object is released it
  // could still hold a plain pointer to one of them.
  dispatch_.reset();
  sinks_.clear();
}

platform::DispatchOutcome Win32DriverObject::Invoke(std::int32_t dispid,
                                                    platform::DispatchKind kind,
                                                    std::span<const platform::DispatchValue> args) {
  platform::DispatchOutcome outcome;
  ArgumentArray arguments;
  if (!arguments.Fill(args)) {
    outcome.code = E_OUTOFMEMORY;
    return outcome;
  }
  // Automation wants the new value of a property put passed as a named argument with this DISPID.
  // Named arguments stand first in rgvarg, and Fill reverses the order, so the new value must be
  // the last element of args, after any index arguments.
  DISPID propertyPut = DISPID_PROPERTYPUT;
  DISPPARAMS params{};
  params.rgvarg = arguments.data();
  params.cArgs = arguments.size();
  if (kind == platform::DispatchKind::PropertyPut) {
    params.rgdispidNamedArgs = &propertyPut;
    params.cNamedArgs = 1;
  }
  OwnedVariant result;
  ExceptionInfo exception;
  UINT argumentError = 0;
  // A property put has no result, so no slot is offered for one.
  const HRESULT hr =
      dispatch_->Invoke(dispid, IID_NULL, 0, DispatchFlags(kind), &params,
                        kind == platform::DispatchKind::PropertyPut ? nullptr : result.get(),
                        exception.get(), &argumentError);
  if (FAILED(hr)) {
    outcome.code = hr;
    if (hr == DISP_E_EXCEPTION) {
      EXCEPINFO* info = exception.get();
      // A server may put off filling in the exception details; they are complete only after this
      // callback, so it runs before scode and the description are read.
      if (info->pfnDeferredFillIn != nullptr)
        info->pfnDeferredFillIn(info);
      // The server's own failure code replaces the general DISP_E_EXCEPTION. If scode holds no
      // failure, the general code stays.
      if (FAILED(info->scode))
        outcome.code = info->scode;
      if (info->bstrDescription != nullptr) {
        outcome.errorDescription = FromWide(
            std::wstring_view(info->bstrDescription, ::SysStringLen(info->bstrDescription)));
      }
    }
    return outcome;
  }
  // The success code is passed on as it came, so S_FALSE stays distinct from S_OK.
  outcome.code = hr;
  outcome.result = FromVariant(*result.get());
  return outcome;
}

// Builds the answer in a local and assigns it to events only at the end, so a false return leaves
// the caller's value untouched.
bool Win32DriverObject::FindEventInterface(platform::EventInterface& events) {
  // The type library: the one that holds the object's own dispatch type information.
  ComPtr<ITypeInfo> typeInfo;
  if (FAILED(dispatch_->GetTypeInfo(0, 0, typeInfo.out())) || !typeInfo)
    return false;
  ComPtr<ITypeLib> library;
  UINT index = 0;
  if (FAILED(typeInfo->GetContainingTypeLib(library.out(), &index)) || !library)
    return false;
  TLIBATTR* libraryAttributes = nullptr;
  if (FAILED(library->GetLibAttr(&libraryAttributes)) || libraryAttributes == nullptr)
    return false;
  platform::EventInterface found;
  found.typeLibrary = FromGuid(libraryAttributes->guid);
  found.majorVersion = libraryAttributes->wMajorVerNum;
  found.minorVersion = libraryAttributes->wMinorVerNum;
  library->ReleaseTLibAttr(libraryAttributes);

  // The event interface: from the object's class information, else from its class's entry.
  GUID eventInterface{};
  ComPtr<IProvideClassInfo2> classInfo;
  ComPtr<IPersist> persist;
  if (SUCCEEDED(dispatch_->QueryInterface(IID_IProvideClassInfo2, classInfo.outVoid())) &&
      classInfo) {
    // Once the object offers IProvideClassInfo2 its answer is final: a failure here ends the
    // search and IPersist is not tried.
    if (FAILED(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &eventInterface)))
      return false;
  } else if (SUCCEEDED(dispatch_->QueryInterface(IID_IPersist, persist.outVoid())) && persist) {
    // The class id is looked up in the same type library that describes the object's dispatch
    // interface, so a class listed elsewhere is not found.
    CLSID classId{};
    if (FAILED(persist->GetClassID(&classId)) ||
        !DefaultSourceOfClass(library.get(), classId, eventInterface)) {
      return false;
    }
  } else {
    return false;
  }
  found.interfaceId = FromGuid(eventInterface);
  events = found;
  return true;
}

ComPtr<IConnectionPoint> Win32DriverObject::ConnectionPoint(const GUID& eventInterface) {
  ComPtr<IConnectionPoint> point;
  ComPtr<IConnectionPointContainer> container;
  if (!dispatch_ ||
      FAILED(dispatch_->QueryInterface(IID_IConnectionPointContainer, container.outVoid())) ||
      !container) {
    return point;
  }
  if (FAILED(container->FindConnectionPoint(eventInterface, point.out())))
    point.reset();
  return point;
}

bool Win32DriverObject::Advise(const platform::EventInterface& events, platform::EventSink& sink,
                               std::uint32_t& cookie) {
  ComPtr<IConnectionPoint> point = ConnectionPoint(ToGuid(events.interfaceId));
  if (!point)
    return false;
  // The sink exists before the connection is made, because the connection point queries it during
  // Advise. Moving the unique_ptr into the map afterwards leaves the sink at the address the
  // driver was given.
  auto dispatchSink = std::make_unique<EventSinkDispatch>(sink, events);
  DWORD connection = 0;
  if (FAILED(point->Advise(dispatchSink.get(), &connection)))
    return false;
  cookie = connection;
  sinks_[connection] = std::move(dispatchSink);
  return true;
}

bool Win32DriverObject::Unadvise(const platform::EventInterface& events, std::uint32_t cookie) {
  ComPtr<IConnectionPoint> point = ConnectionPoint(ToGuid(events.interfaceId));
  // After a failure the entry stays in sinks_, so the destructor tries the same cookie again.
  const bool done = point && SUCCEEDED(point->Unadvise(cookie));
  // The sink is kept while the driver may still hold it.
  if (done)
    sinks_.erase(cookie);
  return done;
}

}  // namespace quillet_core::win32
