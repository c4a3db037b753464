// File probe on POSIX.
#pragma once

#include "platform/file_probe.h"

namespace quillet_core::posix {

// Probes and reads files through one shared open that refuses directories and does not wait on a
// FIFO.
class PosixFileProbe : public platform::FileProbe {
 public:
  bool CanOpenForReading(std::u16string_view path) override;
  // A failed open leaves `text` unchanged.
  bool ReadWholeFile(std::string_view utf8Path, std::string& text) override;
};

}  // namespace quillet_core::posix
