// The CPUs the calling process may run on, as the stand-in module reports them and the tests
// compare them.
#pragma once

#include <sched.h>

#include <string>

namespace quillet_host_test {

// "0,1,5"; "unknown" when they cannot be read.
inline std::string AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return "unknown";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set))
      list += (list.empty() ? "" : ",") + std::to_string(cpu);
  }
  return list;
}

}  // namespace quillet_host_test
