#include "platform/win32/library_loader_win32.h"

#include <unknwn.h>

#include "platform/win32/com_ptr.h"
#include "platform/win32/driver_object_win32.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {
namespace {

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

// An export of the library as the function type it has.
template <typename Function>
Function Export(HMODULE library, const char* name) {
  // Null when the library has no export of that name; both callers check for it before calling.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

class Win32DriverLibrary : public platform::DriverLibrary {
 public:
  explicit Win32DriverLibrary(HMODULE library) : library_(library) {}
  // The code of the objects created lives in this module, so they must be released before it is
  // freed, or their next call would run into unmapped memory.
  ~Win32DriverLibrary() override {
    if (!keepLoaded_)
      ::FreeLibrary(library_);
  }
  Win32DriverLibrary(const Win32DriverLibrary&) = delete;
  Win32DriverLibrary& operator=(const Win32DriverLibrary&) = delete;

  // The factory is released before this returns, whatever the outcome.
  std::unique_ptr<platform::DriverObject> CreateObject(
      const platform::GuidBytes& classId, const platform::GuidBytes& interfaceId) override {
    const auto getClassObject = Export<GetClassObjectFunction>(library_, "DllGetClassObject");
    if (getClassObject == nullptr)
      return nullptr;
    const CLSID classGuid = ToGuid(classId);
    ComPtr<IClassFactory> factory;
    if (FAILED(getClassObject(classGuid, IID_IClassFactory, factory.outVoid())) || !factory)
      return nullptr;
    const IID interfaceGuid = ToGuid(interfaceId);
    ComPtr<IDispatch> object;
    if (FAILED(factory->CreateInstance(nullptr, interfaceGuid, object.outVoid())) || !object)
      return nullptr;
    // The control interface is a dispatch interface: its pointer is an IDispatch.
    return std::make_unique<Win32DriverObject>(object.release());
  }

  // A library without this export counts as still in use, and so does an answer other than S_OK,
  // such as S_FALSE.
  bool CanUnloadNow() override {
    const auto canUnloadNow = Export<CanUnloadNowFunction>(library_, "DllCanUnloadNow");
    return canUnloadNow != nullptr && canUnloadNow() == S_OK;
  }

  // There is no way back: once set, the module stays loaded after this object is gone.
  void KeepLoaded() override { keepLoaded_ = true; }

 private:
  HMODULE library_;
  bool keepLoaded_ = false;
};

}  // namespace

std::unique_ptr<platform::DriverLibrary> Win32LibraryLoader::Load(std::u16string_view path) {
  // A NUL inside the path would end the name early for LoadLibraryW and load a different file.
  if (path.empty() || HasEmbeddedNul(path))
    return nullptr;
  const std::wstring name = ToWide(path);
  HMODULE library = ::LoadLibraryW(name.c_str());
  if (library == nullptr)
    return nullptr;
  return std::make_unique<Win32DriverLibrary>(library);
}

}  // namespace quillet_core::win32
