// Console on POSIX: unbuffered writes of UTF-8 bytes to standard output.
#pragma once

#include "platform/console.h"

namespace quillet_core::posix {

class PosixConsole : public platform::Console {
 public:
  explicit PosixConsole(int fd = 1) : fd_(fd) {}
  void Write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace quillet_core::posix
