// OutputDrain: the module's stdout and stderr, read by the run's poll loop as they fill (so that
// a module writing while it holds the region's lock never blocks on a full pipe) and split into
// lines.
#pragma once

#include <poll.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/posix/unique_fd.h"

namespace quillet_host::detail {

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
  // Room Watch needs: one entry per stream.
  static constexpr nfds_t kPollEntries = 2;

  OutputDrain(UniqueFd out, UniqueFd err);
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  // Whether either stream has not reached its end yet.
  bool open() const { return fds_[0] || fds_[1]; }

  // Fills `fds` (room for kPollEntries) with the streams still open; returns how many.
  nfds_t Watch(pollfd* fds) const;

  // Reads once from each stream that poll found ready in `fds` (as Watch filled them); true when
  // something was read.
  bool ReadReady(const pollfd* fds, nfds_t count);

  // The lines read; whatever stood after the last line end is a line too. Called once, at the end.
  DrainedOutput Finish();

 private:
  // Splits `chunk` into lines of `stream` (0 stdout, 1 stderr).
  void Take(int stream, const char* data, std::size_t size);
  // Keeps one complete line, or counts it when the limits are reached.
  void Keep(int stream, std::string line);

  UniqueFd fds_[2];
  std::string partial_[2];
  DrainedOutput lines_;
  std::size_t keptBytes_ = 0;
};

}  // namespace quillet_host::detail
