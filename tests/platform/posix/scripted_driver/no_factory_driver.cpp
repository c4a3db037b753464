// A driver library without a class factory: it exports only "DllCanUnloadNow", which agrees.

#include "protocol/driver_abi.h"

// Always agrees to be unloaded.
extern "C" int32_t DllCanUnloadNow() {
  return QDRV_S_OK;
}
