// WorkerSlots: the worker's conversion threads. Requests go in, each is converted on the first
// free slot, and the conversions' ends come back to the thread that owns the broker's
// connection, which alone talks to the broker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "worker_amqp.h"
#include "worker_convert.h"
#include "worker_message.h"

namespace quillet_host::worker {

struct Task {
  std::uint64_t generation = 0;  // the connection the delivery came on
  Delivery delivery;
  Request request;  // its document points into delivery.body
};

struct Finished {
  std::unique_ptr<Task> task;
  Converted converted;
  bool stopped = false;  // ended by StopAll, not by its own fault
};

class WorkerSlots {
 public:
  explicit WorkerSlots(const WorkerSettings& settings);
  ~WorkerSlots();
  WorkerSlots(const WorkerSlots&) = delete;
  WorkerSlots& operator=(const WorkerSlots&) = delete;

  void Submit(std::unique_ptr<Task> task);
  // The conversions that have ended since the last call.
  std::vector<Finished> TakeFinished();
  // Requests submitted and not yet taken back as finished.
  std::size_t inFlight();
  int busy();
  // Ends every conversion now, as cancelled.
  void StopAll();

 private:
  void Serve(std::stop_token end);

  const WorkerSettings& settings_;
  std::mutex mutex_;
  std::condition_variable_any work_;
  std::deque<std::unique_ptr<Task>> waiting_;
  std::vector<Finished> finished_;
  std::size_t inFlight_ = 0;
  int busy_ = 0;
  std::stop_source stopAll_;
  std::vector<std::jthread> threads_;
};

}  // namespace quillet_host::worker
