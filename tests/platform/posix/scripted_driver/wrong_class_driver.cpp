// A driver library whose class factory knows no class at all, and which has no
// "DllCanUnloadNow".

#include "protocol/driver_abi.h"

// Refuses every class.
extern "C" int32_t DllGetClassObject(uint32_t, const qdrv_host*, const qdrv_guid*, const qdrv_guid*,
                                     qdrv_object** object) {
  if (object != nullptr)
    *object = nullptr;
  return QDRV_CLASS_E_CLASSNOTAVAILABLE;
}
