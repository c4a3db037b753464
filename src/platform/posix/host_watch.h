// The end of the host that asked the module to end with it (protocol/host_watch.h), as a stop
// signal the module sends itself.
#pragma once

#include <sys/types.h>

namespace quillet_core::posix {

// The process id that our own host names in the environment, taken out of it so that nothing
// the module starts inherits it; 0 when there is none (or it names no process).
pid_t HostToStopWith();

// Watches the host process through a process descriptor, from a thread of its own, and sends
// the module SIGTERM when it has ended: the run loop takes it as the host's end, and a driver
// call that holds the loop's thread for a whole conversion sees it pending. Whichever thread of
// the host started the module does not matter. The host must be the module's parent (once the
// descriptor is open, a parent of that id is that very process); one that has gone already, or
// is not the parent, stops the run at once. Call it after BlockStopSignals.
void StopWithTheHost(pid_t host);

}  // namespace quillet_core::posix
