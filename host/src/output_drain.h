// OutputDrain: reads the module's stdout and stderr on a thread of its own, so that a module
// writing while it holds the region's lock never blocks on a full pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/posix/unique_fd.h"

namespace quillet::host::detail {

using quillet_common::posix::UniqueFd;

struct DrainedOutput {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::size_t droppedLines = 0;
};

class OutputDrain {
 public:
  // Lines beyond these are counted, not kept: a module that floods its console must not
  // exhaust the host's memory.
  static constexpr std::size_t kMaxLines = 100000;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  // Starts reading both descriptors until both reach their end or Finish is called.
  OutputDrain(UniqueFd out, UniqueFd err);
  ~OutputDrain();
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  // Waits up to `linger` for both pipes to end, then stops reading and returns the lines.
  DrainedOutput Finish(std::chrono::milliseconds linger);

 private:
  // The reading thread's body.
  void Read();
  // Splits `chunk` into lines of `stream` (0 stdout, 1 stderr).
  void Take(int stream, const char* data, std::size_t size);
  // Keeps one complete line, or counts it when the limits are reached.
  void Keep(int stream, std::string line);

  UniqueFd fds_[2];
  UniqueFd wake_;                  // an eventfd that tells the thread to stop
  std::atomic<bool> stop_{false};  // the same, seen on a timed poll where no eventfd could be made
  std::string partial_[2];
  DrainedOutput lines_;
  std::size_t keptBytes_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace quillet::host::detail
