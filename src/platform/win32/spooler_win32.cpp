#include "platform/win32/spooler_win32.h"

#include <cwchar>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {
namespace {

// A printer kept open for one poll.
class Win32OpenPrinter : public platform::OpenPrinter {
 public:
  bool Open(const std::wstring& name) { return printer_.Open(name.c_str()); }

  // The size query tells whether the spooler knows the job at all; the fetch whether it still
  // has it.
  bool JobExists(std::int32_t jobId) override {
    DWORD needed = 0;
    ::GetJobW(printer_.get(), static_cast<DWORD>(jobId), 1, nullptr, 0, &needed);
    if (needed == 0)
      return false;
    if (buffer_.size() < needed)
      buffer_.resize(needed, 0);
    // The job can vanish between the two calls, so the answer rests on this one. The record's
    // content is not looked at.
    return ::GetJobW(printer_.get(), static_cast<DWORD>(jobId), 1, buffer_.data(), needed,
                     &needed) != 0;
  }

 private:
  UniquePrinter printer_;
  std::vector<BYTE> buffer_;  // grows to the largest size asked for during one poll
};

// A printer name the spooler can take.
bool UsablePrinterName(std::u16string_view name) {
  return !name.empty() && !HasEmbeddedNul(name);
}

}  // namespace

std::vector<std::u16string> SplitMultiString(const wchar_t* list) {
  std::vector<std::u16string> entries;
  if (list == nullptr)
    return entries;
  while (*list != L'\0') {
    const std::size_t length = std::wcslen(list);
    entries.push_back(FromWide(std::wstring_view(list, length)));
    // Steps over the entry and its terminator. For "a.dll", "b.dll" and the closing empty string,
    // the pointer moves by 6 twice and then meets the zero that ends the loop.
    list += length + 1;
  }
  return entries;
}

bool Win32Spooler::PrinterExists(std::u16string_view printerName) {
  if (!UsablePrinterName(printerName))
    return false;
  UniquePrinter printer;
  return printer.Open(ToWide(printerName).c_str());
}

std::unique_ptr<platform::OpenPrinter> Win32Spooler::Open(std::u16string_view printerName) {
  if (!UsablePrinterName(printerName))
    return nullptr;
  auto printer = std::make_unique<Win32OpenPrinter>();
  // The open handle passes to the caller inside the returned object and lasts as long as that
  // object does.
  if (!printer->Open(ToWide(printerName)))
    return nullptr;
  return printer;
}

bool Win32Spooler::DriverDependentFiles(std::u16string_view printerName,
                                        std::vector<std::u16string>& files) {
  // Cleared before any check, so a false return never leaves entries from an earlier call.
  files.clear();
  if (!UsablePrinterName(printerName))
    return false;
  UniquePrinter printer;
  if (!printer.Open(ToWide(printerName).c_str()))
    return false;
  DWORD needed = 0;
  ::GetPrinterDriverW(printer.get(), nullptr, 3, nullptr, 0, &needed);
  if (needed < sizeof(DRIVER_INFO_3W))
    return false;
  // DWORD-sized elements keep the record's pointers aligned.
  std::vector<DWORD> buffer((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!::GetPrinterDriverW(printer.get(), nullptr, 3, reinterpret_cast<BYTE*>(buffer.data()),
                           needed, &needed)) {
    return false;
  }
  const auto* info = reinterpret_cast<const DRIVER_INFO_3W*>(buffer.data());
  // The entries are copied out of the buffer before it goes. A driver without dependent files
  // gives true and an empty list.
  files = SplitMultiString(info->pDependentFiles);
  return true;
}

bool Win32Spooler::ResetUserDefaults(std::u16string_view printerName) {
  if (!UsablePrinterName(printerName))
    return false;
  const std::wstring name = ToWide(printerName);
  UniquePrinter printer;
  if (!printer.Open(name.c_str()))
    return false;
  DWORD needed = 0;
  ::GetPrinterW(printer.get(), 8, nullptr, 0, &needed);
  if (needed < sizeof(PRINTER_INFO_8W))
    return false;
  // Rounded up to whole DWORDs: 101 bytes need 26 elements, which is 104 bytes.
  std::vector<DWORD> buffer((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!::GetPrinterW(printer.get(), 8, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed))
    return false;
  const auto* global = reinterpret_cast<const PRINTER_INFO_8W*>(buffer.data());
  PRINTER_INFO_9W perUser{};
  // Level 8 holds the printer's global default settings and level 9 those of the current user, so
  // this makes the user's defaults a copy of the global ones. The pointer still leads into
  // `buffer`, which must stay alive until SetPrinterW returns.
  perUser.pDevMode = global->pDevMode;
  if (!::SetPrinterW(printer.get(), 9, reinterpret_cast<BYTE*>(&perUser), 0))
    return false;
  // Whoever keeps a copy of the printer's settings is told; the outcome does not matter.
  ::SendMessageTimeoutW(HWND_BROADCAST, WM_DEVMODECHANGE, 0, reinterpret_cast<LPARAM>(name.c_str()),
                        SMTO_NORMAL, DEVMODE_BROADCAST_TIMEOUT_MS, nullptr);
  return true;
}

}  // namespace quillet_core::win32
