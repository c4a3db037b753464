#include "common/errno_reason.h"

#include <cerrno>
#include <system_error>

namespace quillet_common {

// The generic category's message is the C library's text, made without strerror's shared buffer.
std::string ErrnoReason(int error) {
  return std::generic_category().message(error);
}

std::string SystemError(const std::string& what) {
  return SystemError(what, errno);
}

std::string SystemError(const std::string& what, int error) {
  return what + ": " + ErrnoReason(error);
}

}  // namespace quillet_common
