/*
 * Collects a job's bytes through one descriptor and gives them back as a copy or a mapping. Open
 * comes first and also restarts a used object; Append then writes at the descriptor's own offset
 * and counts the bytes in size_, which bounds both CopyTo and Map. Outgrowing memory swaps the
 * descriptor for one on disk, which also ends a view that Map gave out.
 */
#include "job_spool_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/errno_reason.h"
#include "common/posix/file_io.h"

namespace quillet_printer {

using quillet_common::SystemError;
using quillet_common::posix::UniqueFd;

JobSpoolFile::~JobSpoolFile() {
  Unmap();
}

// The source keeps no mapping, so its destructor cannot unmap pages that now belong here.
JobSpoolFile::JobSpoolFile(JobSpoolFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      inMemory_(std::exchange(other.inMemory_, false)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

JobSpoolFile& JobSpoolFile::operator=(JobSpoolFile&& other) noexcept {
  if (this != &other) {
    Unmap();
    fd_ = std::move(other.fd_);
    inMemory_ = std::exchange(other.inMemory_, false);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

UniqueFd JobSpoolFile::OpenOnDisk(std::string& error) {
  const char* tmpdir = ::getenv("TMPDIR");
  const std::string folder = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = folder + "/.quillet-job-XXXXXX";
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd)
      ::unlink(name.c_str());
  }
  if (!fd)
    error = SystemError("cannot make a file for the job's stream in " + folder);
  return fd;
}

bool JobSpoolFile::Open(std::string& error) {
  Unmap();
  size_ = 0;
  fd_.reset(::memfd_create("quillet-job", MFD_CLOEXEC));
  inMemory_ = static_cast<bool>(fd_);
  if (!fd_)
    fd_ = OpenOnDisk(error);
  return static_cast<bool>(fd_);
}

bool JobSpoolFile::MoveToDisk(std::string& error) {
  UniqueFd disk = OpenOnDisk(error);
  if (!disk)
    return false;
  // Copied before fd_ changes, so a failure leaves the memory file in place. The copy ends with
  // the new descriptor's offset at the end, where the next Append continues.
  if (!CopyTo(disk.get(), error))
    return false;
  Unmap();
  fd_ = std::move(disk);
  inMemory_ = false;
  return true;
}

bool JobSpoolFile::Append(std::span<const std::uint8_t> bytes, std::string& error) {
  // Exactly 16777216 bytes still stay in memory; one more moves the stream before it is written.
  if (inMemory_ && size_ + bytes.size() > IN_MEMORY_MAX_BYTES && !MoveToDisk(error))
    return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!quillet_common::posix::WriteAll(fd_.get(), text)) {
    error = SystemError("cannot keep the job's stream");
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool JobSpoolFile::CopyTo(int fd, std::string& error) const {
  // With an offset passed, sendfile leaves fd_'s own position alone, so a later Append still lands
  // at the end.
  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size_) {
    const ssize_t sent =
        ::sendfile(fd, fd_.get(), &offset, size_ - static_cast<std::size_t>(offset));
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0) {
      // Zero means the file ended before size_ bytes; no errno is set then, so the message needs
      // one.
      if (sent == 0)
        errno = EIO;
      error = SystemError("cannot copy the job's PDF");
      return false;
    }
  }
  return true;
}

std::string_view JobSpoolFile::Map(std::string& error) {
  Unmap();
  // mmap refuses a length of zero.
  if (size_ == 0)
    return {};
  void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
  if (mapping == MAP_FAILED) {
    error = SystemError("cannot read the job's stream back");
    return {};
  }
  mapping_ = mapping;
  // Kept apart from size_, which an Append can raise while munmap still needs this length.
  mapped_ = size_;
  return {static_cast<const char*>(mapping_), mapped_};
}

void JobSpoolFile::Unmap() {
  if (mapping_ != nullptr)
    ::munmap(mapping_, mapped_);
  mapping_ = nullptr;
  mapped_ = 0;
}

}  // namespace quillet_printer
