// Reading back what a test or the program under test wrote.
#pragma once

#include <string>

namespace quillet_test {

// The whole content of a file, byte for byte; "" when it cannot be opened, and what was read
// so far when reading fails part way.
std::string ReadFile(const std::string& path);

}  // namespace quillet_test
