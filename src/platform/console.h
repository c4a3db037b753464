// Console port: the one byte stream (standard output) that every line of a run goes through.
#pragma once

#include <string_view>

namespace quillet_core::platform {

class Console {
 public:
  virtual ~Console() = default;

  // Writes the bytes (UTF-8 on POSIX) as they are, with nothing added.
  virtual void Write(std::string_view bytes) = 0;
};

}  // namespace quillet_core::platform
