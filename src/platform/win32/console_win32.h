// Console on Windows: the UTF-8 bytes of every line written to standard output as a text
// stream, so each line end reaches the reader as "\r\n".
#pragma once

#include "platform/console.h"

namespace quillet_core::win32 {

class Win32Console : public platform::Console {
 public:
  void Write(std::string_view bytes) override;
};

}  // namespace quillet_core::win32
