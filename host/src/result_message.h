// How a finished run is judged and told to a person.
#pragma once

#include <string>
#include <vector>

#include "quillet/host.h"

namespace quillet_host::detail {

// What the host itself saw of the run's end, beyond what the result already holds.
struct RunEnd {
  bool inMemory = false;    // the request asked for in-memory output
  bool cancelSent = false;  // the host sent SIGTERM on the caller's cancellation
  bool statusLost = false;  // the module ended but its status could not be read
  long long graceMs = 0;    // the grace time the module had after SIGTERM
};

// The module's own error text: the first console line that reads "Error: ..." (with or
// without the "Quillet " prefix), without those prefixes; empty when there is none.
std::string ModuleErrorText(const std::vector<std::string>& lines);

// Sets `result.outcome` and `result.message` from the exit status, signal, final status and
// console lines already in `result`.
void Conclude(ConversionResult& result, const RunEnd& end);

}  // namespace quillet_host::detail
