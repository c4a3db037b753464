#include "worker_slots.h"

namespace quillet_host::worker {

WorkerSlots::WorkerSlots(const WorkerSettings& settings) : settings_(settings) {
  for (int i = 0; i < settings.slots; ++i)
    threads_.emplace_back([this](std::stop_token end) { Serve(end); });
}

WorkerSlots::~WorkerSlots() {
  StopAll();
  for (std::jthread& t : threads_)
    t.request_stop();
  work_.notify_all();
}

void WorkerSlots::Submit(std::unique_ptr<Task> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(task));
    ++inFlight_;
  }
  work_.notify_one();
}

std::vector<Finished> WorkerSlots::TakeFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Finished> out = std::move(finished_);
  finished_.clear();
  inFlight_ -= out.size();
  return out;
}

std::size_t WorkerSlots::inFlight() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_;
}

int WorkerSlots::busy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

void WorkerSlots::StopAll() {
  stopAll_.request_stop();
  work_.notify_all();
}

void WorkerSlots::Serve(std::stop_token end) {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!work_.wait(lock, end, [this] { return !waiting_.empty(); }))
        return;
      task = std::move(waiting_.front());
      waiting_.pop_front();
      ++busy_;
    }
    Finished done;
    if (stopAll_.stop_requested()) {
      done.stopped = true;
    } else {
      done.converted = ConvertRequest(task->request, settings_, stopAll_.get_token());
      done.stopped = !done.converted.ok && stopAll_.stop_requested();
    }
    done.task = std::move(task);
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    finished_.push_back(std::move(done));
  }
}

}  // namespace quillet_host::worker
