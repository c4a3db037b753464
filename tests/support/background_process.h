// Programs run in the background for a test, and waits with a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_reading.h"

namespace quillet_test {

// Polls `ready` every 20 ms for at most `seconds`; whether it became true.
template <typename Condition>
bool WaitUntil(Condition ready, double seconds) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// A program started in the background with `environment` ("NAME=value") added to ours, its
// standard output and error going to `outPath` and `outPath`.err; killed (and reaped) if still
// running when the object goes.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, const std::string& outPath);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return ReadFile(outPath_); }
  std::string err() const { return ReadFile(outPath_ + ".err"); }

  // Its exit status (0..255; 128 + N when signal N ended it) once it has ended within
  // `seconds`; nothing when it was still running then.
  std::optional<int> WaitFor(double seconds);

 private:
  bool Reap();

  std::string outPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quillet_test
