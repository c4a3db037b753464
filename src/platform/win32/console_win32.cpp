#include "platform/win32/console_win32.h"

#include <string>

#include "platform/win32/windows_api.h"

namespace quillet_core::win32 {

// One WriteFile per call, nothing buffered: the host reads the lines while the module runs.
// "\n" becomes "\r\n", as the C runtime's text-mode output writes it.
void Win32Console::Write(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + 8);
  for (const char c : bytes) {
    if (c == '\n')
      text.push_back('\r');
    text.push_back(c);
  }
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE)
    return;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
    if (!::WriteFile(out, data, chunk, &written, nullptr) || written == 0)
      return;  // nobody is reading any more; the run goes on regardless
    data += written;
    left -= written;
  }
}

}  // namespace quillet_core::win32
