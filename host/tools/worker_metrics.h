// What a worker has done, in the Prometheus text format, and its health files: the metrics file
// is rewritten whole (a new file renamed over the old), the ready file exists while the worker
// is connected and takes requests.
#pragma once

#include <cstdint>
#include <string>

namespace quillet_host::worker {

struct WorkerMetrics {
  std::uint64_t documents = 0;  // converted and replied to
  std::uint64_t failures = 0;   // conversions that failed (each attempt)
  std::uint64_t deadLettered = 0;
  std::uint64_t pages = 0;
  double seconds = 0;  // spent converting, over all slots
  int busySlots = 0;
  int slots = 0;
  bool connected = false;
  std::uint64_t reconnects = 0;
  std::uint32_t queueDepth = 0;  // the queue's message count when it was last declared
};

std::string PrometheusText(const WorkerMetrics& metrics);

// Replaces `path` by a file holding `text`; false when it could not.
bool RewriteFile(const std::string& path, const std::string& text);

// Makes the ready file exist (with the worker's pid) or not; nothing for an empty path.
void SetReady(const std::string& path, bool ready);

}  // namespace quillet_host::worker
