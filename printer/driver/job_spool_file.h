// JobSpoolFile: a job's stream as it arrives, kept in an unnamed temporary file rather than in
// the module's memory, and read back through a mapping for the layout.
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
  JobSpoolFile() = default;
  ~JobSpoolFile();
  JobSpoolFile(JobSpoolFile&& other) noexcept;
  JobSpoolFile& operator=(JobSpoolFile&& other) noexcept;

  // Makes the file in $TMPDIR (else /tmp): unnamed where the file system allows, else created
  // and at once removed, so that no name of it is ever left; false with the reason in `error`.
  bool Open(std::string& error);
  // Appends `bytes`; false with the reason (a full disk) in `error`.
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
  void Unmap();

  quillet_common::posix::UniqueFd fd_;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace quillet_printer
