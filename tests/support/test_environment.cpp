// Sets the environment every test program expects, before any test runs: where the built
// programs are, a print server address that answers nothing (so no test ever talks
// to the machine's own), and folders that cannot be created for everything the printer's
// installer writes: a module that meets a missing printer starts the installer, directly when the
// tests run as root, and it must never reach CUPS's or the spool's real folders. Values already
// set by whoever runs the tests (or a fixture with a private print server) are kept.
#include <cstdlib>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    setenv("QUILLET_MODULE", QUILLET_DEFAULT_MODULE, 0);
    setenv("QUILLET_TEST_BIN_DIR", QUILLET_DEFAULT_TEST_BIN_DIR, 0);
    setenv("CUPS_SERVER", QUILLET_DEFAULT_CUPS_SERVER, 0);
    setenv("CUPS_SERVERBIN", "/nonexistent/quillet-test/cups-serverbin", 0);
    setenv("QUILLET_LIBDIR", "/nonexistent/quillet-test/lib", 0);
    setenv("QUILLET_SPOOL_DIR", "/nonexistent/quillet-test/spool", 0);
  }
};

const TestEnvironment kTestEnvironment;

}  // namespace
