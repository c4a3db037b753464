// One request converted on this machine: the document written into a private folder, the module
// run on it with the request's options, the PDF read back, the folder removed.
#pragma once

#include <stop_token>
#include <string>

#include "worker_message.h"
#include "worker_options.h"

namespace quillet_host::worker {

struct Converted {
  bool ok = false;
  std::string json;  // the result line, as quillet-convert --json prints it for this document
  std::string pdf;   // the PDF when ok
  std::string message;
  int pages = 0;
  double seconds = 0;
};

// Runs the conversion to its end, the time limit of `settings`, or `stop`.
Converted ConvertRequest(const Request& request, const WorkerSettings& settings,
                         std::stop_token stop);

}  // namespace quillet_host::worker
