// The text of an errno value for messages, in one form everywhere: "what: reason".
#pragma once

#include <string>

namespace quillet_common {

// The system's text for the errno value `error` ("No such file or directory"). Safe to call
// from several threads at once, unlike strerror.
std::string ErrnoReason(int error);

// `what` followed by ": " and the text of the current errno ("cannot open 'x': Permission
// denied"), errno read when it is called.
std::string SystemError(const std::string& what);

// The same with an errno value given explicitly (posix_spawn returns one instead of setting it).
std::string SystemError(const std::string& what, int error);

}  // namespace quillet_common
