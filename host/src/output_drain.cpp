/*
 * Turns the bytes of two descriptors into two lists of lines that share one memory budget. The
 * caller repeats Watch, poll and ReadReady while a stream is open; ReadReady hands each chunk to
 * Take, which carries an unfinished line over to the next chunk, and Keep stores or counts what
 * Take completes. Finish flushes the unfinished lines and moves the result out, so it comes last.
 */
#include "output_drain.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillet_host::detail {

OutputDrain::OutputDrain(UniqueFd out, UniqueFd err) {
  fds_[0] = std::move(out);
  fds_[1] = std::move(err);
}

nfds_t OutputDrain::Watch(pollfd* fds) const {
  nfds_t count = 0;
  for (const UniqueFd& fd : fds_) {
    if (fd)
      fds[count++] = {fd.get(), POLLIN, 0};
  }
  return count;
}

bool OutputDrain::ReadReady(const pollfd* fds, nfds_t count) {
  bool readSomething = false;
  for (int stream = 0; stream < 2; ++stream) {
    const pollfd* end = fds + count;
    // Matched by descriptor, not by position: once stdout has closed, stderr sits in entry 0.
    const pollfd* entry = std::find_if(
        fds, end, [&](const pollfd& p) { return fds_[stream] && p.fd == fds_[stream].get(); });
    // Any event leads to a read, not just POLLIN: a hang-up without data must reach the 0 that
    // closes the stream below, or poll would report it again at once.
    if (entry == end || entry->revents == 0)
      continue;
    char buffer[65536];
    const ssize_t n = ::read(entry->fd, buffer, sizeof buffer);
    if (n > 0) {
      Take(stream, buffer, static_cast<std::size_t>(n));
      readSomething = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fds_[stream].reset();
    }
  }
  return readSomething;
}

DrainedOutput OutputDrain::Finish() {
  for (int stream = 0; stream < 2; ++stream) {
    if (!partial_[stream].empty())
      Keep(stream, std::move(partial_[stream]));
    partial_[stream].clear();
  }
  return std::move(lines_);
}

void OutputDrain::Take(int stream, const char* data, std::size_t size) {
  std::string& partial = partial_[stream];
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\n')
      continue;
    // The chunks "ab\ncd" and "e\n" give the lines "ab" and "cde": "cd" waits in `partial` until
    // its line end arrives.
    partial.append(data + start, i - start);
    Keep(stream, std::move(partial));
    partial.clear();
    start = i + 1;
  }
  // A line that never ends is cut into kept pieces rather than grown without bound.
  partial.append(data + start, size - start);
  if (partial.size() >= kMaxBytes) {
    Keep(stream, std::move(partial));
    partial.clear();
  }
}

void OutputDrain::Keep(int stream, std::string line) {
  // Both limits cover the two streams together, so a flood on one also uses up the room of the
  // other.
  if (lines_.out.size() + lines_.err.size() >= kMaxLines || keptBytes_ + line.size() > kMaxBytes) {
    ++lines_.droppedLines;
    return;
  }
  keptBytes_ += line.size();
  (stream == 0 ? lines_.out : lines_.err).push_back(std::move(line));
}

}  // namespace quillet_host::detail
