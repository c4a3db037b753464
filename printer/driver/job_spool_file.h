// JobSpoolFile: a job's stream as it arrives, kept in an unnamed file rather than in the
// module's own memory, and read back through a mapping for the layout. A stream of up to
// IN_MEMORY_MAX_BYTES stays in an anonymous memory file, which costs the disk nothing; a larger
// one moves to a temporary file in $TMPDIR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/posix/unique_fd.h"

namespace quillet_printer {

class JobSpoolFile {
 public:
  static constexpr std::size_t IN_MEMORY_MAX_BYTES = std::size_t{16} << 20;

  JobSpoolFile() = default;
  ~JobSpoolFile();
  JobSpoolFile(JobSpoolFile&& other) noexcept;
  JobSpoolFile& operator=(JobSpoolFile&& other) noexcept;

  // Makes the file, in memory where the system allows, else as a file on disk (see OpenOnDisk);
  // false with the reason in `error`.
  bool Open(std::string& error);
  // Appends `bytes` (moving the stream to disk when it grows beyond IN_MEMORY_MAX_BYTES); false
  // with the reason (a full disk) in `error`.
  bool Append(std::span<const std::uint8_t> bytes, std::string& error);
  std::size_t size() const { return size_; }
  // A path that opens the file afresh (through this process's descriptor), for readers that
  // want a name.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

  // Appends the whole content to the file open as `fd`, file to file; false with the reason
  // (a full disk) in `error`.
  bool CopyTo(int fd, std::string& error) const;

  // The whole content, mapped read-only until the file goes (or Map is called again); empty
  // for an empty file, and on failure with the reason in `error`.
  std::string_view Map(std::string& error);

 private:
  // Makes a file in $TMPDIR (else /tmp): unnamed where the file system allows, else created and
  // at once removed, so that no name of it is ever left.
  static quillet_common::posix::UniqueFd OpenOnDisk(std::string& error);
  // Moves what is kept in memory to a file on disk.
  bool MoveToDisk(std::string& error);
  void Unmap();

  quillet_common::posix::UniqueFd fd_;
  bool inMemory_ = false;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace quillet_printer
