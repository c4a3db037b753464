// Installs the test printer in the Wine prefix: copies the test driver and its configuration DLL
// into the spooler's driver folder, adds a printer driver naming the test driver as a dependent
// file, adds the printer "Corvane PDF Printer" on that driver, and registers the test driver's
// type library through its own DllRegisterServer. Running it again replaces what it made.
#include <windows.h>

#include <winspool.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kPrinterName = L"Corvane PDF Printer";
constexpr const wchar_t* kDriverName = L"Quillet Test Driver";
constexpr const wchar_t* kDriverFile = L"quillet_test_driver.dll";
constexpr const wchar_t* kConfigFile = L"quillet_test_driver_ui.dll";

using RegisterFunction = HRESULT(STDAPICALLTYPE*)();

// Says what failed, with the last error, and gives the exit code.
int Fail(const char* what) {
  std::fprintf(stderr, "install_test_printer: %s failed (error %lu)\n", what,
               static_cast<unsigned long>(::GetLastError()));
  return 1;
}

// The folder of this program, with a trailing backslash.
std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// The spooler's driver folder for this environment, with a trailing backslash.
std::wstring DriverFolder() {
  DWORD needed = 0;
  ::GetPrinterDriverDirectoryW(nullptr, nullptr, 1, nullptr, 0, &needed);
  std::vector<wchar_t> buffer(needed / sizeof(wchar_t) + 1, L'\0');
  if (!::GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<BYTE*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &needed)) {
    return {};
  }
  return std::wstring(buffer.data()) + L"\\";
}

// Deletes the printer if it is there, so that it is added afresh.
void DeletePrinterIfPresent() {
  HANDLE printer = nullptr;
  PRINTER_DEFAULTSW access{nullptr, nullptr, PRINTER_ALL_ACCESS};
  if (!::OpenPrinterW(const_cast<wchar_t*>(kPrinterName), &printer, &access) || printer == nullptr)
    return;
  ::DeletePrinter(printer);
  ::ClosePrinter(printer);
}

// The dependent files the spooler reports for the printer's driver, each a full path.
std::vector<std::wstring> InstalledDependentFiles() {
  std::vector<std::wstring> files;
  HANDLE printer = nullptr;
  if (!::OpenPrinterW(const_cast<wchar_t*>(kPrinterName), &printer, nullptr) || printer == nullptr)
    return files;
  DWORD needed = 0;
  ::GetPrinterDriverW(printer, nullptr, 3, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  if (needed != 0 && ::GetPrinterDriverW(printer, nullptr, 3, buffer.data(), needed, &needed)) {
    const auto* info = reinterpret_cast<const DRIVER_INFO_3W*>(buffer.data());
    for (const wchar_t* file = info->pDependentFiles; file != nullptr && *file != L'\0';
         file += lstrlenW(file) + 1) {
      files.emplace_back(file);
    }
  }
  ::ClosePrinter(printer);
  return files;
}

// Registers the type library of the installed test driver through its DllRegisterServer.
bool RegisterInstalledDriver(const std::wstring& path) {
  HMODULE library = ::LoadLibraryW(path.c_str());
  if (library == nullptr)
    return false;
  const auto registerServer = reinterpret_cast<RegisterFunction>(
      reinterpret_cast<void*>(::GetProcAddress(library, "DllRegisterServer")));
  const bool registered = registerServer != nullptr && SUCCEEDED(registerServer());
  ::FreeLibrary(library);
  return registered;
}

}  // namespace

int wmain() {
  const std::wstring source = OwnFolder();
  const std::wstring target = DriverFolder();
  if (target.empty())
    return Fail("GetPrinterDriverDirectoryW");
  for (const wchar_t* file : {kDriverFile, kConfigFile}) {
    if (!::CopyFileW((source + file).c_str(), (target + file).c_str(), FALSE))
      return Fail("CopyFileW");
  }

  DeletePrinterIfPresent();
  ::DeletePrinterDriverW(nullptr, nullptr, const_cast<wchar_t*>(kDriverName));

  const std::wstring driverPath = target + kConfigFile;
  const std::wstring dataPath = target + kDriverFile;
  std::wstring dependent = target + kDriverFile;
  dependent.push_back(L'\0');  // the list ends with an empty entry
  DRIVER_INFO_3W driver{};
  driver.cVersion = 3;
  driver.pName = const_cast<wchar_t*>(kDriverName);
  driver.pDriverPath = const_cast<wchar_t*>(driverPath.c_str());
  driver.pDataFile = const_cast<wchar_t*>(dataPath.c_str());
  driver.pConfigFile = const_cast<wchar_t*>(driverPath.c_str());
  driver.pDependentFiles = dependent.data();
  if (!::AddPrinterDriverW(nullptr, 3, reinterpret_cast<BYTE*>(&driver)))
    return Fail("AddPrinterDriverW");

  PRINTER_INFO_2W info{};
  info.pPrinterName = const_cast<wchar_t*>(kPrinterName);
  info.pPortName = const_cast<wchar_t*>(L"FILE:");
  info.pDriverName = const_cast<wchar_t*>(kDriverName);
  info.pPrintProcessor = const_cast<wchar_t*>(L"winprint");
  info.pDatatype = const_cast<wchar_t*>(L"RAW");
  HANDLE printer = ::AddPrinterW(nullptr, 2, reinterpret_cast<BYTE*>(&info));
  if (printer == nullptr)
    return Fail("AddPrinterW");
  ::ClosePrinter(printer);

  const std::vector<std::wstring> files = InstalledDependentFiles();
  if (files.empty())
    return Fail("GetPrinterDriverW");
  if (!RegisterInstalledDriver(files.front()))
    return Fail("DllRegisterServer");
  std::wprintf(L"installed %ls with %ls\n", kPrinterName, files.front().c_str());
  return 0;
}
