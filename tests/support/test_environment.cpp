// Sets the environment every test program expects, before any test runs: where the built
// programs are, a print server address that answers nothing (so no test ever talks to the
// machine's own), folders that cannot be created for everything the printer's installer writes
// (a module that meets a missing printer starts the installer, directly when the tests run as
// root, and it must never reach CUPS's or the spool's real folders: under /proc, where not even
// root can make a folder), and a home folder of the
// test program's own, so that the per-user files a run writes (lpoptions, the driver's
// settings) never land in the real user's home. Values already set by whoever runs the tests
// (or a fixture with a private print server) are kept, but the home folder is always private.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/no_print_server.h"

namespace {

struct TestEnvironment {
  TestEnvironment() {
    setenv("QUILLET_MODULE", QUILLET_DEFAULT_MODULE, 0);
    setenv("QUILLET_TEST_BIN_DIR", QUILLET_DEFAULT_TEST_BIN_DIR, 0);
    setenv("CUPS_SERVER", quillet_test::NO_PRINT_SERVER_SOCKET, 0);
    setenv("CUPS_SERVERBIN", "/proc/quillet-test/cups-serverbin", 0);
    setenv("QUILLET_CUPS_TYPES_DIR", "/proc/quillet-test/cups-mime", 0);
    setenv("QUILLET_LIBDIR", "/proc/quillet-test/lib", 0);
    setenv("QUILLET_SPOOL_DIR", "/proc/quillet-test/spool", 0);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillet-test-home-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      home_ = pattern;
      owner_ = ::getpid();
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
      // An installer that a test runs as root keeps its log here, not in the system's folder.
      setenv("QUILLET_LOG_DIR", (home_ + "/log").c_str(), 0);
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~TestEnvironment() {
    // A child forked by a test that ends through exit() must not take the folder with it.
    if (!home_.empty() && ::getpid() == owner_) {
      std::error_code ignored;
      std::filesystem::remove_all(home_, ignored);
    }
  }
  std::string home_;
  pid_t owner_ = 0;
};

const TestEnvironment kTestEnvironment;

}  // namespace
