// The driver plugin's exports: the C ABI of driver_abi.h over PdfDriver objects.
//
// DllGetClassObject hands out objects of the class {80D3395D-FB98-436E-87D0-637A694201AE}
// through the interface {DFDAE0EA-06E5-49D5-A214-DD8C71345F68} (other classes get
// QDRV_CLASS_E_CLASSNOTAVAILABLE, other interfaces QDRV_E_NOINTERFACE). The events are the
// interface {B79E762C-361F-4CD1-9D74-0CAEA91EB776} of the type library
// {684ADD3A-E447-43FC-A058-7B62624D8ACD}, version 1.0; events 1 to 9 each take one I4, the
// job id. DllCanUnloadNow says yes once no object lives.
#include <new>

#include "driver_ids.h"
#include "pdf_driver.h"

namespace {

using quillet_printer::PdfDriver;

// The driver behind an object the host holds.
PdfDriver& Self(qdrv_object* self) {
  return static_cast<PdfDriver&>(*self);
}

// vtbl.release.
void ReleaseObject(qdrv_object* self) {
  Self(self).Release();
}

// vtbl.invoke: the call, with its failure's description copied out for the host.
std::int32_t InvokeObject(qdrv_object* self, std::int32_t dispid, std::int32_t kind,
                          const qdrv_value* args, std::int32_t count, qdrv_value* result,
                          std::uint16_t* error, std::int32_t errorCapacity) {
  std::string description;
  std::int32_t code = QDRV_E_FAIL;
  try {
    code = Self(self).Invoke(dispid, kind, args, count, result, description);
  } catch (const std::bad_alloc&) {
    code = QDRV_E_OUTOFMEMORY;
    description.clear();
  } catch (...) {
    code = QDRV_E_FAIL;
    description.clear();
  }
  if (code < 0)
    quillet_printer::WriteErrorDescription(description, error, errorCapacity);
  return code;
}

// vtbl.event_interface.
std::int32_t EventInterface(qdrv_object*, qdrv_guid* typeLibrary, qdrv_guid* interfaceId,
                            std::uint16_t* majorVersion, std::uint16_t* minorVersion) {
  if (typeLibrary != nullptr)
    *typeLibrary = quillet_printer::DRIVER_TYPE_LIBRARY;
  if (interfaceId != nullptr)
    *interfaceId = quillet_printer::DRIVER_EVENTS;
  if (majorVersion != nullptr)
    *majorVersion = quillet_printer::DRIVER_TYPE_LIBRARY_MAJOR;
  if (minorVersion != nullptr)
    *minorVersion = quillet_printer::DRIVER_TYPE_LIBRARY_MINOR;
  return QDRV_S_OK;
}

// vtbl.event_parameter_types: every event takes the job id, an I4.
std::int32_t EventParameterTypes(qdrv_object*, std::int32_t dispid, std::uint16_t* types,
                                 std::int32_t capacity, std::int32_t* count) {
  if (dispid < quillet_printer::FIRST_EVENT || dispid > quillet_printer::LAST_EVENT)
    return QDRV_DISP_E_MEMBERNOTFOUND;
  if (count == nullptr || capacity < 0 || (capacity > 0 && types == nullptr))
    return QDRV_E_INVALIDARG;
  if (capacity > 0)
    types[0] = QDRV_VT_I4;
  *count = 1;
  return QDRV_S_OK;
}

// vtbl.advise.
std::int32_t AdviseObject(qdrv_object* self, const qdrv_guid* interfaceId,
                          const qdrv_event_sink* sink, std::uint32_t* cookie) {
  try {
    return Self(self).Advise(interfaceId, sink, cookie);
  } catch (...) {
    return QDRV_E_OUTOFMEMORY;
  }
}

// vtbl.unadvise.
std::int32_t UnadviseObject(qdrv_object* self, const qdrv_guid* interfaceId, std::uint32_t cookie) {
  return Self(self).Unadvise(interfaceId, cookie);
}

const qdrv_object_vtbl TABLE = {
    QUILLET_DRIVER_ABI_VERSION, &ReleaseObject, &InvokeObject,  &EventInterface,
    &EventParameterTypes,       &AdviseObject,  &UnadviseObject};

}  // namespace

// Hands out a new driver object for the driver's class and interface.
extern "C" __attribute__((visibility("default"))) std::int32_t DllGetClassObject(
    std::uint32_t abiVersion, const qdrv_host* host, const qdrv_guid* classId,
    const qdrv_guid* interfaceId, qdrv_object** object) {
  if (object == nullptr)
    return QDRV_E_INVALIDARG;
  *object = nullptr;
  if (abiVersion != QUILLET_DRIVER_ABI_VERSION || host == nullptr ||
      host->abi_version != QUILLET_DRIVER_ABI_VERSION || host->watch_fd == nullptr ||
      host->unwatch_fd == nullptr) {
    return QDRV_E_FAIL;
  }
  if (classId == nullptr || !quillet_printer::SameGuid(*classId, quillet_printer::DRIVER_CLASS))
    return QDRV_CLASS_E_CLASSNOTAVAILABLE;
  if (interfaceId == nullptr ||
      !quillet_printer::SameGuid(*interfaceId, quillet_printer::DRIVER_INTERFACE)) {
    return QDRV_E_NOINTERFACE;
  }
  PdfDriver* driver = new (std::nothrow) PdfDriver(&TABLE, *host);
  if (driver == nullptr)
    return QDRV_E_OUTOFMEMORY;
  *object = driver;
  return QDRV_S_OK;
}

// Agrees to be unloaded once no object lives.
extern "C" __attribute__((visibility("default"))) std::int32_t DllCanUnloadNow() {
  return PdfDriver::LiveObjects() == 0 ? QDRV_S_OK : QDRV_S_FALSE;
}
