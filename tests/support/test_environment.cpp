// Sets the environment every test program expects, before any test runs: where the built
// programs and fixtures are, and a print server address that answers nothing (so no test ever
// talks to the machine's own). Values already set by whoever runs the tests are kept.
#include <cstdlib>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    setenv("QUILLET_MODULE", QUILLET_DEFAULT_MODULE, 0);
    setenv("QUILLET_TEST_BIN_DIR", QUILLET_DEFAULT_TEST_BIN_DIR, 0);
    setenv("QUILLET_FIXTURES", QUILLET_DEFAULT_FIXTURES, 0);
    setenv("CUPS_SERVER", QUILLET_DEFAULT_CUPS_SERVER, 0);
  }
};

const TestEnvironment kTestEnvironment;

}  // namespace
