// StatusFollower: reads the record's status fields under the region's lock at a steady pace on
// a thread of its own, so that a module that keeps the lock never stalls the host's control of
// the run (cancellation, the end of the process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "host_region.h"
#include "quillet/host.h"

namespace quillet::host::detail {

class StatusFollower {
 public:
  StatusFollower(HostRegion& region, std::chrono::milliseconds interval);
  ~StatusFollower();
  StatusFollower(const StatusFollower&) = delete;
  StatusFollower& operator=(const StatusFollower&) = delete;

  // The latest reading; false when none has been taken yet.
  bool Latest(Progress& progress);

  // Asks the thread to end without waiting for it, so that its end overlaps the caller's work.
  void RequestStop();

  // Ends the readings and waits for the thread.
  void Stop();

 private:
  void Follow();

  HostRegion& region_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool haveReading_ = false;
  Progress latest_;
  std::thread thread_;
};

}  // namespace quillet::host::detail
