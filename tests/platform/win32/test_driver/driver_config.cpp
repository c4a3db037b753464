// The printer driver's configuration DLL for the test printer: the two exports the spooler calls
// when a printer is added (it fails without them), answering with a plain Letter page.
#include <windows.h>

#include <cstring>

namespace {

// The header the spooler passes to DrvDocumentPropertySheets when no property sheet is shown.
struct DocumentPropertyHeader {
  WORD cbSize;
  WORD Reserved;
  HANDLE hPrinter;
  LPWSTR pszPrinterName;
  PDEVMODEW pdmIn;
  PDEVMODEW pdmOut;
  DWORD cbOut;
  DWORD fMode;
};

// A default DEVMODE for the printer: portrait Letter.
void FillDefaultDevMode(DEVMODEW& mode, const wchar_t* printerName) {
  std::memset(&mode, 0, sizeof mode);
  if (printerName != nullptr)
    lstrcpynW(mode.dmDeviceName, printerName, CCHDEVICENAME);
  mode.dmSpecVersion = DM_SPECVERSION;
  mode.dmSize = sizeof mode;
  mode.dmFields = DM_ORIENTATION | DM_PAPERSIZE;
  mode.dmOrientation = DMORIENT_PORTRAIT;
  mode.dmPaperSize = DMPAPER_LETTER;
}

}  // namespace

// The size of the DEVMODE when asked with no mode; otherwise the default one, written out.
extern "C" LONG WINAPI DrvDocumentPropertySheets(void* sheetInfo, LPARAM parameter) {
  auto* header = reinterpret_cast<DocumentPropertyHeader*>(parameter);
  if (sheetInfo != nullptr || header == nullptr)
    return -1;
  if (header->fMode == 0 || header->pdmOut == nullptr)
    return sizeof(DEVMODEW);
  if (header->cbOut < sizeof(DEVMODEW))
    return -1;
  FillDefaultDevMode(*header->pdmOut, header->pszPrinterName);
  return IDOK;
}

// No capability is reported.
extern "C" DWORD WINAPI DrvDeviceCapabilities(HANDLE, PWSTR, WORD, PVOID, PDEVMODEW) {
  return GDI_ERROR;
}
