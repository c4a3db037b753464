#include "module_process.h"

#include "common/errno_reason.h"

namespace quillet_host::detail {

using quillet_common::posix::ChildStream;
using quillet_common::posix::SpawnRequest;

// The module gets our environment and nothing of our descriptors but the two pipes; whatever
// the host ignores or blocks (a tool often ignores SIGPIPE) does not carry over.
bool ModuleProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          std::string& error) {
  SpawnRequest request;
  request.argv = {program};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.output = ChildStream::Pipe;
  request.error = ChildStream::Pipe;
  if (const int rc = child_.Start(request); rc != 0) {
    error = quillet_common::SystemError("could not start the module '" + program + "'", rc);
    return false;
  }
  return true;
}

}  // namespace quillet_host::detail
