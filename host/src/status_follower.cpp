/*
 * Polls the module's progress on its own thread and keeps the latest reading. The constructor
 * starts Follow, which reads at once and then again after each interval. The region must outlive
 * the thread, which Stop joins.
 */
#include "status_follower.h"

namespace quillet::host::detail {

StatusFollower::StatusFollower(HostRegion& region, std::chrono::milliseconds interval)
    : region_(region), interval_(interval) {
  thread_ = std::thread([this] { Follow(); });
}

StatusFollower::~StatusFollower() {
  Stop();
}

bool StatusFollower::Latest(Progress& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!haveReading_)
    return false;
  progress = latest_;
  return true;
}

void StatusFollower::RequestStop() {
  {
    // The flag changes under the mutex Follow waits with; otherwise the notification could fall
    // between its check and its sleep and be missed.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void StatusFollower::Stop() {
  RequestStop();
  if (thread_.joinable())
    thread_.join();
}

void StatusFollower::Follow() {
  for (;;) {
    Progress reading;
    // The region's lock is taken outside our own mutex: it may be held for a while.
    const bool read = region_.ReadProgress(reading);
    std::unique_lock<std::mutex> lock(mutex_);
    if (read) {
      latest_ = reading;
      haveReading_ = true;
    }
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; }))
      return;
  }
}

}  // namespace quillet::host::detail
