/*
 * Collects two pipes as lines of text on a background thread, until both reach end of file or
 * Finish stops it. Read polls the pipes and passes each chunk to Take, which cuts it into lines
 * for Keep, where the limits apply. Only done_ is guarded by the mutex; lines_ and partial_ belong
 * to the thread until Finish has joined it.
 */
#include "output_drain.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quillet::host::detail {

OutputDrain::OutputDrain(UniqueFd out, UniqueFd err) : wake_(::eventfd(0, EFD_CLOEXEC)) {
  fds_[0] = std::move(out);
  fds_[1] = std::move(err);
  thread_ = std::thread([this] { Read(); });
}

OutputDrain::~OutputDrain() {
  if (thread_.joinable())
    Finish(std::chrono::milliseconds(0));
}

DrainedOutput OutputDrain::Finish(std::chrono::milliseconds linger) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Ends early once Read is done; the limit matters when some process still holds a write end,
    // so that end of file does not come.
    ended_.wait_for(lock, linger, [this] { return done_; });
  }
  stop_ = true;
  if (wake_) {
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable())
    thread_.join();
  // Whatever stood after the last line end is a line too.
  for (int stream = 0; stream < 2; ++stream) {
    if (!partial_[stream].empty())
      Keep(stream, std::move(partial_[stream]));
    partial_[stream].clear();
  }
  return std::move(lines_);
}

void OutputDrain::Read() {
  char buffer[65536];
  for (;;) {
    pollfd fds[3];
    int streams[2];
    nfds_t count = 0;
    for (int stream = 0; stream < 2; ++stream) {
      if (fds_[stream]) {
        fds[count] = {fds_[stream].get(), POLLIN, 0};
        streams[count] = stream;
        ++count;
      }
    }
    if (count == 0)
      break;
    const nfds_t pipes = count;
    if (wake_)
      fds[count++] = {wake_.get(), POLLIN, 0};
    if (stop_)
      break;
    if (::poll(fds, count, wake_ ? -1 : 50) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    // The wake descriptor sits right after the pipes, at index `pipes`; once it fires, whatever is
    // still in them stays unread.
    if (pipes < count && fds[pipes].revents != 0)
      break;
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0)
        continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        Take(streams[i], buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds_[streams[i]].reset();
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  ended_.notify_all();
}

void OutputDrain::Take(int stream, const char* data, std::size_t size) {
  std::string& partial = partial_[stream];
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\n')
      continue;
    // With "ab" left from the last chunk, "c\nd" gives the line "abc" and leaves "d" in partial.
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
  // Both streams share the limits: with 16777210 bytes kept, a 6-byte line still fits, while a
  // 7-byte one is counted as dropped.
  if (lines_.out.size() + lines_.err.size() >= kMaxLines || keptBytes_ + line.size() > kMaxBytes) {
    ++lines_.droppedLines;
    return;
  }
  keptBytes_ += line.size();
  (stream == 0 ? lines_.out : lines_.err).push_back(std::move(line));
}

}  // namespace quillet::host::detail
