// A print server that is not there. A test whose module must meet no printer names it for the
// module itself, rather than relying on the environment it was started in (which may point at
// a server with the PDF printer installed).
#pragma once

#include <string>

namespace quillet_test {

// The socket of a print server that never answers.
inline constexpr char NO_PRINT_SERVER_SOCKET[] = "/proc/quillet-test/cups.sock";

// "CUPS_SERVER=<that socket>", for ChildOptions::extraEnvironment.
inline std::string NoPrintServer() {
  return std::string("CUPS_SERVER=") + NO_PRINT_SERVER_SOCKET;
}

}  // namespace quillet_test
