#include "module_process.h"

#include <unistd.h>

#include "common/errno_reason.h"
#include "protocol/host_watch.h"

namespace quillet_host::detail {

using quillet_common::posix::ChildStream;
using quillet_common::posix::SpawnRequest;

// The module gets our environment (with the request to stop with us) and nothing of our
// descriptors but the two pipes; whatever
// the host ignores or blocks (a tool often ignores SIGPIPE) does not carry over.
bool ModuleProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          std::string& error) {
  SpawnRequest request;
  request.argv = {program};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.output = ChildStream::Pipe;
  request.error = ChildStream::Pipe;
  // The module ends its run when this process ends, whichever thread started it.
  request.environment = quillet_common::posix::EnvironmentWith(
      {std::string(quillet_protocol::STOP_WITH_HOST_VARIABLE) + "=" + std::to_string(::getpid())});
  if (const int rc = child_.Start(request); rc != 0) {
    error = quillet_common::SystemError("could not start the module '" + program + "'", rc);
    return false;
  }
  return true;
}

}  // namespace quillet_host::detail
