// File probe on Windows: CreateFileW with read and write sharing, _wfsopen for whole files.
#pragma once

#include "platform/file_probe.h"

namespace quillet_core::win32 {

class Win32FileProbe : public platform::FileProbe {
 public:
  bool CanOpenForReading(std::u16string_view path) override;
  bool ReadWholeFile(std::string_view utf8Path, std::string& text) override;
};

}  // namespace quillet_core::win32
