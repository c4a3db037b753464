// Library loader on Windows: LoadLibraryW, the library's "DllGetClassObject" class factory,
// "DllCanUnloadNow" and FreeLibrary.
#pragma once

#include "platform/driver_object.h"

namespace quillet_core::win32 {

class Win32LibraryLoader : public platform::LibraryLoader {
 public:
  std::unique_ptr<platform::DriverLibrary> Load(std::u16string_view path) override;
};

}  // namespace quillet_core::win32
