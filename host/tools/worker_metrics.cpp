#include "worker_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace quillet_host::worker {

namespace {

void Metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& value) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
  out += std::string(name) + " " + value + "\n";
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

}  // namespace

std::string PrometheusText(const WorkerMetrics& m) {
  std::string out;
  Metric(out, "quillet_worker_documents_total", "counter", "Documents converted and replied to.",
         std::to_string(m.documents));
  Metric(out, "quillet_worker_failures_total", "counter", "Conversion attempts that failed.",
         std::to_string(m.failures));
  Metric(out, "quillet_worker_dead_lettered_total", "counter",
         "Requests given up and sent to the dead-letter queue.", std::to_string(m.deadLettered));
  Metric(out, "quillet_worker_pages_total", "counter", "Pages of the converted documents.",
         std::to_string(m.pages));
  Metric(out, "quillet_worker_conversion_seconds_total", "counter",
         "Seconds spent converting, summed over the slots.", Number(m.seconds));
  Metric(out, "quillet_worker_busy_slots", "gauge", "Conversions running now.",
         std::to_string(m.busySlots));
  Metric(out, "quillet_worker_slots", "gauge", "Conversions the worker runs at once.",
         std::to_string(m.slots));
  Metric(out, "quillet_worker_connected", "gauge", "1 while the worker is connected and consuming.",
         m.connected ? "1" : "0");
  Metric(out, "quillet_worker_reconnects_total", "counter", "Connections made again after a loss.",
         std::to_string(m.reconnects));
  Metric(out, "quillet_worker_queue_depth", "gauge",
         "Messages in the queue when the worker last declared it.", std::to_string(m.queueDepth));
  return out;
}

bool RewriteFile(const std::string& path, const std::string& text) {
  const std::string next = path + ".new";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(next.c_str(), path.c_str()) == 0;
}

void SetReady(const std::string& path, bool ready) {
  if (path.empty())
    return;
  if (ready)
    RewriteFile(path, std::to_string(::getpid()) + "\n");
  else
    ::unlink(path.c_str());
}

}  // namespace quillet_host::worker
