// The module's entry point on POSIX: arguments arrive as UTF-8 and become UTF-16 here, once.
//
// Before anything else: the stop signals (SIGTERM, SIGINT, SIGHUP) are blocked, before any
// thread exists, so that the run loop takes them and the run ends through its teardown; and a
// module that a host started (--config-id) asks the kernel for SIGTERM when the host dies, so
// that it does not carry on as an orphan.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "app/module_main.h"
#include "common/text_conversion.h"
#include "platform/posix/posix_ports.h"
#include "platform/posix/run_loop_posix.h"

namespace {

// Whether the arguments name a host's region: an option "config-id" (any case) with a value,
// as the command line reads it.
bool StartedByHost(int argc, char** argv) {
  constexpr std::string_view kName = "config-id";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const std::size_t equals = arg.find('=');
    if (arg.size() < 2 || arg.substr(0, 2) != "--" || equals == std::string_view::npos)
      continue;
    const std::string_view name = arg.substr(2, equals - 2);
    if (name.size() != kName.size() || equals + 1 == arg.size())
      continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      const char c = name[k] >= 'A' && name[k] <= 'Z' ? static_cast<char>(name[k] + 32) : name[k];
      same = c == kName[k];
    }
    if (same)
      return true;
  }
  return false;
}

// SIGTERM when the parent dies. The parent may have died already, before the request was
// made: then the module was handed to another process, and it stops itself.
void StopWithTheHost(pid_t host) {
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
    return;
  if (::getppid() != host)
    ::kill(::getpid(), SIGTERM);  // blocked: the run loop takes it
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  quillet_core::posix::BlockStopSignals();
  if (StartedByHost(argc, argv))
    StopWithTheHost(parent);
  // A host that stops reading our output must not kill us before the shared objects are closed.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::u16string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.push_back(quillet_common::Utf8ToWide(argv[i]));

  quillet_core::posix::PosixPorts ports;
  // The process status is the low 8 bits: -1, -2 and -3 read 255, 254 and 253.
  return quillet_core::RunModule(ports.ports(), args);
}
