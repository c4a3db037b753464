// How our own host asks the module to end its run when the host ends.
//
// The host that starts the module puts STOP_WITH_HOST_VARIABLE into the module's environment
// with its own process id in decimal. The module takes the variable out of its environment at
// once (nothing it starts sees it), watches that process through a process descriptor, and ends
// its run through its teardown when the process has ended; a host that had ended already, or is
// not the module's parent, ends it at once. Without the variable the module's life is its own:
// a host that knows only the region and the command line may start it from any thread, or
// through a shell that does not wait, and the run goes on until it ends by itself.
#pragma once

#include <string_view>

namespace quillet_protocol {

inline constexpr std::string_view STOP_WITH_HOST_VARIABLE = "QUILLET_STOP_WITH_HOST";

}  // namespace quillet_protocol
