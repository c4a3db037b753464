// The Windows headers, included one way for every adapter: no min/max macros, nothing rarely
// used.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
#include <winspool.h>

// The spooler port has a class of this name; the adapters call OpenPrinterW by its own name.
#undef OpenPrinter
