// with_installed_printer: runs one command against a private print server with the PDF printer
// installed on it by the real installer, for whole-process benchmarks written as scripts.
//
//   with_installed_printer COMMAND [ARGUMENT...]
//
// QUILLET_BENCH_LOG_LEVEL sets the server's LogLevel (default debug). The command gets this
// environment plus the server's (CUPS_SERVER, the installer's private
// folders and a home of its own) and QUILLET_BENCH_FILES, a scratch folder removed afterwards.
// Exits with the command's status; 1 when the printer could not be set up.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/installed_printer.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: with_installed_printer COMMAND [ARGUMENT...]\n");
    return 1;
  }
  // A benchmark may ask for the log level of a server as installed (QUILLET_BENCH_LOG_LEVEL).
  const char* level = std::getenv("QUILLET_BENCH_LOG_LEVEL");
  quillet_test::InstalledPrinter printer(level != nullptr && *level != '\0' ? level : "debug");
  if (!printer.ready()) {
    std::fprintf(stderr, "with_installed_printer: no print server with the PDF printer: %s\n",
                 printer.why().c_str());
    return 1;
  }
  for (const std::string& entry : printer.environment()) {
    const std::size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  ::setenv("QUILLET_BENCH_FILES", printer.files().path().c_str(), 1);
  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ); rc != 0) {
    std::fprintf(stderr, "with_installed_printer: cannot start %s\n", argv[1]);
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
