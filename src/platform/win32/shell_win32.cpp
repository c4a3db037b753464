#include "platform/win32/shell_win32.h"

#include "platform/win32/windows_api.h"

#include <shellapi.h>
#include <shlwapi.h>

#include <vector>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_string.h"

namespace quillet_core::win32 {

std::u16string Win32Shell::FindExtension(std::u16string_view path) {
  if (path.empty() || HasEmbeddedNul(path))
    return {};
  const std::wstring name = ToWide(path);
  const wchar_t* extension = ::PathFindExtensionW(name.c_str());
  // The result points into `name`, at the last dot or at the terminator when there is no
  // extension, so it is copied out here and a bare name gives an empty string.
  return extension != nullptr ? FromWide(extension) : std::u16string();
}

// The count of the size query alone decides whether a command is registered.
std::u16string Win32Shell::AssociatedCommand(std::u16string_view extension,
                                             std::u16string_view verb) {
  if (extension.empty() || HasEmbeddedNul(extension) || HasEmbeddedNul(verb))
    return {};
  const std::wstring key = ToWide(extension);
  const std::wstring extra = ToWide(verb);
  DWORD count = 0;
  ::AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, key.c_str(), extra.c_str(), nullptr, &count);
  if (count == 0)
    return {};
  // The count is in characters, not bytes. The extra element stays outside the size passed below,
  // so the text is terminated whatever the second call writes.
  std::vector<wchar_t> command(count + 1, L'\0');
  DWORD size = count;
  if (FAILED(::AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, key.c_str(), extra.c_str(),
                                 command.data(), &size))) {
    return {};
  }
  command.back() = L'\0';
  return FromWide(command.data());
}

bool Win32Shell::ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) {
  if (path.empty() || HasEmbeddedNul(path) || HasEmbeddedNul(verb))
    return false;
  const std::wstring file = ToWide(path);
  const std::wstring operation = ToWide(verb);
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  request.fMask = PRINT_VERB_MASK;
  request.lpVerb = operation.c_str();
  request.lpFile = file.c_str();
  request.nShow = SW_HIDE;
  const BOOL started = ::ShellExecuteExW(&request);
  // The mask asks for the process handle, which makes closing it this method's job. It can be null
  // even on success, when no new process was started; the owner accepts that.
  UniqueHandle process(request.hProcess);  // not waited for
  return started != FALSE;
}

std::u16string PlainTextPrintCommand(std::u16string_view path) {
  std::u16string command = u"notepad.exe /p \"";
  command += path;
  command += u"\"";
  return command;
}

// A file name cannot hold a double quote on Windows, so the quoted path stays one argument.
bool Win32Shell::StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) {
  if (path.empty() || HasEmbeddedNul(path) || path.find(u'"') != std::u16string_view::npos)
    return false;
  // Set before the launch, so the caller has the command line even when the launch fails. For C:\a
  // b.txt it is notepad.exe /p "C:\a b.txt".
  commandLine = PlainTextPrintCommand(path);
  std::wstring writable = ToWide(commandLine);  // CreateProcessW may write into it
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    return false;
  }
  UniqueHandle thread(process.hThread);
  UniqueHandle child(process.hProcess);  // not waited for
  return true;
}

}  // namespace quillet_core::win32
