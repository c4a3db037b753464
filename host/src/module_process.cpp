#include "module_process.h"

#include <sched.h>

#include "common/errno_reason.h"

namespace quillet::host::detail {

namespace {

using quillet_common::posix::ChildStream;
using quillet_common::posix::SpawnRequest;

// Keeps the calling thread on the CPU it runs on while it starts a child, and gives the child
// the thread's CPUs back once it runs its program. The child of posix_spawn runs while its
// parent waits for the exec anyway: on the parent's CPU it starts at once and with warm caches,
// where the scheduler would otherwise wake an idle CPU for it (on a virtual machine that took
// longer than the stand-in module's whole run).
class OnThisCpu {
 public:
  OnThisCpu() {
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0)
      return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnThisCpu() {
    if (pinned_)
      ::sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  OnThisCpu(const OnThisCpu&) = delete;
  OnThisCpu& operator=(const OnThisCpu&) = delete;

  void Release(pid_t child) const {
    if (pinned_ && child > 0)
      ::sched_setaffinity(child, sizeof allowed_, &allowed_);
  }

 private:
  cpu_set_t allowed_{};
  bool pinned_ = false;
};

}  // namespace

// The module gets our environment and nothing of our descriptors but the two pipes; whatever
// the host ignores or blocks (a tool often ignores SIGPIPE) does not carry over.
bool ModuleProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          std::string& error) {
  SpawnRequest request;
  request.argv = {program};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.output = ChildStream::Pipe;
  request.error = ChildStream::Pipe;
  const OnThisCpu here;
  if (const int rc = child_.Start(request); rc != 0) {
    error = quillet_common::SystemError("could not start the module '" + program + "'", rc);
    return false;
  }
  here.Release(child_.pid());
  return true;
}

}  // namespace quillet::host::detail
