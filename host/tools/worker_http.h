// The worker's metrics and readiness over HTTP, for a collector on the same machine: GET /metrics
// (the Prometheus text format) and GET /ready (200 while the worker takes requests, else 503),
// on 127.0.0.1 only. Other machines reach it through the machine's own collector or a proxy.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace quillet_host::worker {

class MetricsEndpoint {
 public:
  MetricsEndpoint() = default;
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port) and serves from a thread of its own.
  bool Start(int port, std::string& error);
  int port() const { return port_; }

  // What the next requests are answered with.
  void Publish(std::string metrics, bool ready);

 private:
  void Serve();
  void Answer(int connection);

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to on destruction, so that the thread stops waiting
  int port_ = 0;
  std::mutex mutex_;
  std::string metrics_;
  bool ready_ = false;
  std::thread thread_;
};

}  // namespace quillet_host::worker
