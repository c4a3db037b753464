// The module's entry point on POSIX: arguments arrive as bytes (UTF-8, but a file name may hold
// any byte) and become UTF-16 here, once, without loss (WideFromBytes).
//
// Before anything else: the stop signals (SIGTERM, SIGINT, SIGHUP) are blocked, before any
// thread exists, so that the run loop takes them and the run ends through its teardown; and a
// module whose host asked for it (protocol/host_watch.h) ends its run when that host ends, so
// that it does not carry on as an orphan. Everything the run starts goes into the run's process
// group, which ends with the module however the module ends.
#include <csignal>
#include <string>
#include <vector>

#include "app/module_main.h"
#include "common/text_conversion.h"
#include "platform/posix/host_watch.h"
#include "platform/posix/posix_ports.h"
#include "platform/posix/run_group_posix.h"
#include "platform/posix/run_loop_posix.h"

int main(int argc, char** argv) {
  quillet_core::posix::BlockStopSignals();
  // A host that stops reading our output must not kill us before the shared objects are closed.
  std::signal(SIGPIPE, SIG_IGN);
  // The keeper of the run's process group is forked while no other thread exists; declared
  // before the ports, the group ends last: after the run's own teardown.
  const quillet_core::posix::RunGroup runGroup;
  if (const pid_t host = quillet_core::posix::HostToStopWith(); host != 0)
    quillet_core::posix::StopWithTheHost(host);

  std::vector<std::u16string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.push_back(quillet_common::WideFromBytes(argv[i]));

  quillet_core::posix::PosixPorts ports;
  // The process status is the low 8 bits: -1, -2 and -3 read 255, 254 and 253.
  return quillet_core::RunModule(ports.ports(), args);
}
