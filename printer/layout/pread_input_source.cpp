#include "layout/pread_input_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quillet_printer {
namespace {

// Large enough that a document's cross-reference table and page objects take a few reads,
// small enough that a page's picture never sits in memory whole.
constexpr std::size_t kBufferBytes = 64 * 1024;

[[noreturn]] void Fail(const std::string& name, const char* what) {
  throw std::runtime_error(name + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

PreadInputSource::PreadInputSource(const std::string& path)
    : name_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(kBufferBytes) {
  if (!fd_)
    Fail(name_, "open");
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0)
    Fail(name_, "stat");
  size_ = info.st_size;
}

bool PreadInputSource::Fill() {
  if (offset_ >= bufferStart_ && offset_ < bufferStart_ + static_cast<qpdf_offset_t>(buffered_))
    return true;
  if (offset_ >= size_)
    return false;
  bufferStart_ = offset_;
  buffered_ = 0;
  ssize_t n = 0;
  do {
    n = ::pread(fd_.get(), buffer_.data(), buffer_.size(), bufferStart_);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    Fail(name_, "read");
  buffered_ = static_cast<std::size_t>(n);
  return n > 0;
}

size_t PreadInputSource::read(char* buffer, size_t length) {
  // As libqpdf's sources do: the offset of the last read is where it began (at most the end).
  last_offset = std::min(offset_, size_);
  std::size_t done = 0;
  while (done < length && Fill()) {
    const std::size_t at = static_cast<std::size_t>(offset_ - bufferStart_);
    const std::size_t take = std::min(length - done, buffered_ - at);
    std::memcpy(buffer + done, buffer_.data() + at, take);
    done += take;
    offset_ += static_cast<qpdf_offset_t>(take);
  }
  return done;
}

qpdf_offset_t PreadInputSource::findAndSkipNextEOL() {
  // The offset of the next end of line, with the reading position after every \r and \n that
  // follow it; the end of the file when there is none.
  if (offset_ >= size_) {
    last_offset = offset_ = size_;
    return size_;
  }
  while (Fill()) {
    const char* begin = buffer_.data() + (offset_ - bufferStart_);
    const char* end = buffer_.data() + buffered_;
    const char* eol = std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; });
    offset_ += eol - begin;
    if (eol == end)
      continue;
    const qpdf_offset_t result = offset_;
    while (Fill()) {
      const char c = buffer_[static_cast<std::size_t>(offset_ - bufferStart_)];
      if (c != '\r' && c != '\n')
        break;
      ++offset_;
    }
    return result;
  }
  return offset_;
}

std::string const& PreadInputSource::getName() const {
  return name_;
}

qpdf_offset_t PreadInputSource::tell() {
  return offset_;
}

void PreadInputSource::seek(qpdf_offset_t offset, int whence) {
  qpdf_offset_t target = offset;
  if (whence == SEEK_CUR)
    target = offset_ + offset;
  else if (whence == SEEK_END)
    target = size_ + offset;
  else if (whence != SEEK_SET)
    throw std::logic_error(name_ + ": seek with an unknown origin");
  if (target < 0)
    throw std::runtime_error(name_ + ": seek before the beginning of the file");
  offset_ = target;
}

void PreadInputSource::rewind() {
  offset_ = 0;
}

void PreadInputSource::unreadCh(char) {
  if (offset_ > 0)
    --offset_;
}

}  // namespace quillet_printer
