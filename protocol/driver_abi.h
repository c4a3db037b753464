/* The C ABI between the module and a printer driver plugin on POSIX: what a driver shared
 * library exports, and the object it hands out. Versioned: a plugin built for another version
 * refuses to hand out objects. Plain C so that a plugin can be written in any language. */
#ifndef QUILLET_DRIVER_ABI_H
#define QUILLET_DRIVER_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_DRIVER_ABI_VERSION 1u

/* HRESULT-style codes. */
#define QDRV_S_OK 0
#define QDRV_S_FALSE 1
#define QDRV_E_NOINTERFACE ((int32_t)0x80004002u)
#define QDRV_E_FAIL ((int32_t)0x80004005u)
#define QDRV_E_INVALIDARG ((int32_t)0x80070057u)
#define QDRV_CLASS_E_CLASSNOTAVAILABLE ((int32_t)0x80040111u)
#define QDRV_DISP_E_MEMBERNOTFOUND ((int32_t)0x80020003u)
#define QDRV_DISP_E_TYPEMISMATCH ((int32_t)0x80020005u)
#define QDRV_DISP_E_BADPARAMCOUNT ((int32_t)0x8002000Eu)
#define QDRV_CONNECT_E_NOCONNECTION ((int32_t)0x80040200u)
#define QDRV_E_OUTOFMEMORY ((int32_t)0x8007000Eu)
#define QDRV_E_UNEXPECTED ((int32_t)0x8000FFFFu)    /* a call out of order */
#define QDRV_DISP_E_OVERFLOW ((int32_t)0x8002000Au) /* a number too large for its type */
/* A print job that cannot go on (its queue stopped, or it is gone from the spooler) and made no
 * progress within the module's inactivity limit: the caller ends its run as inactive. */
#define QDRV_E_TIMEOUT ((int32_t)0x800705B4u)

/* A GUID in its standard 16-byte layout. */
typedef struct qdrv_guid {
  uint8_t bytes[16];
} qdrv_guid;

/* Value types, by their automation numbers. */
enum {
  QDRV_VT_EMPTY = 0,
  QDRV_VT_I2 = 2,
  QDRV_VT_I4 = 3,
  QDRV_VT_BSTR = 8,
  QDRV_VT_BOOL = 11,
  QDRV_VT_VARIANT = 12, /* only as an event parameter type: the argument is taken as it comes */
  QDRV_VT_BYREF_UI1 = 0x4011
};

/* One argument or result. Strings are UTF-16 with a length; a string result is allocated by
 * the callee with malloc and freed by the caller with free. */
typedef struct qdrv_value {
  uint16_t type;
  union {
    int16_t i2;
    int32_t i4;
    int16_t boolean; /* -1 true, 0 false */
    struct {
      const uint16_t* units;
      int32_t length;
    } str;
    struct {
      uint8_t* data;
      int32_t size;
    } bytes;
  } u;
} qdrv_value;

enum { QDRV_DISPATCH_METHOD = 1, QDRV_DISPATCH_PROPERTYGET = 2, QDRV_DISPATCH_PROPERTYPUT = 4 };

/* The module's event sink, as the driver calls it. Arguments are in parameter order. */
typedef struct qdrv_event_sink {
  void* context;
  int32_t (*invoke)(void* context, int32_t dispid, const qdrv_value* args, int32_t count);
} qdrv_event_sink;

/* What the module offers the driver: its run loop watches descriptors for it, and calls
 * `ready` on the module's own thread when one becomes readable; events fired from there reach
 * the sink on that thread. watch_fd returns QDRV_S_OK or a failure code. The driver unwatches
 * its descriptors before it closes them, and before its last object is released; whatever is
 * still watched when the module frees the library is unwatched by the module. */
typedef struct qdrv_host {
  uint32_t abi_version;
  void* context;
  int32_t (*watch_fd)(void* context, int fd, void (*ready)(void* argument), void* argument);
  void (*unwatch_fd)(void* context, int fd);
} qdrv_host;

typedef struct qdrv_object qdrv_object;

typedef struct qdrv_object_vtbl {
  /* abi_version and release stay the first two members in every version, so that the module
   * can still release an object whose version it refuses. */
  uint32_t abi_version;
  /* Drops the module's one reference. */
  void (*release)(qdrv_object* self);
  /* A dispatch call by DISPID. `result` comes in as QDRV_VT_EMPTY and is left so on failure.
   * On failure, up to `error_capacity` UTF-16 units of a description (0-terminated) may be
   * written into `error`. */
  int32_t (*invoke)(qdrv_object* self, int32_t dispid, int32_t kind, const qdrv_value* args,
                    int32_t count, qdrv_value* result, uint16_t* error, int32_t error_capacity);
  /* The default source interface: its type library id and version and the interface id. */
  int32_t (*event_interface)(qdrv_object* self, qdrv_guid* type_library, qdrv_guid* interface_id,
                             uint16_t* major_version, uint16_t* minor_version);
  /* The parameter types of one event, as its type library declares them: up to `capacity`
   * types are written into `types` and `*count` is set to the full number, so that a caller
   * whose array was too small can ask again. A failure code for an unknown event. */
  int32_t (*event_parameter_types)(qdrv_object* self, int32_t dispid, uint16_t* types,
                                   int32_t capacity, int32_t* count);
  int32_t (*advise)(qdrv_object* self, const qdrv_guid* interface_id, const qdrv_event_sink* sink,
                    uint32_t* cookie);
  int32_t (*unadvise)(qdrv_object* self, const qdrv_guid* interface_id, uint32_t cookie);
} qdrv_object_vtbl;

struct qdrv_object {
  const qdrv_object_vtbl* vtbl;
};

/* Exported by a driver library: hands out an object of `class_id` seen through `interface_id`,
 * or a failure code (QDRV_CLASS_E_CLASSNOTAVAILABLE for a class it does not know). */
typedef int32_t (*qdrv_get_class_object_fn)(uint32_t abi_version, const qdrv_host* host,
                                            const qdrv_guid* class_id,
                                            const qdrv_guid* interface_id, qdrv_object** object);
#define QDRV_GET_CLASS_OBJECT_EXPORT "DllGetClassObject"

/* Exported by a driver library: QDRV_S_OK when it may be unloaded now. */
typedef int32_t (*qdrv_can_unload_now_fn)(void);
#define QDRV_CAN_UNLOAD_NOW_EXPORT "DllCanUnloadNow"

#ifdef __cplusplus
}
#endif

#endif /* QUILLET_DRIVER_ABI_H */
