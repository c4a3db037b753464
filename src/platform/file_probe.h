// File probe port: whether a path names a file that can be opened for reading.
#pragma once

#include <string>
#include <string_view>

namespace quillet_core::platform {

class FileProbe {
 public:
  virtual ~FileProbe() = default;

  // True when `path` names an existing file that opens for reading, without creating it and
  // without locking others out. Directories and anything that does not open give false.
  virtual bool CanOpenForReading(std::u16string_view path) = 0;

  // Reads the whole file at `utf8Path` into `text`, sharing it with other readers and writers.
  // False when it cannot be opened or read.
  virtual bool ReadWholeFile(std::string_view utf8Path, std::string& text) = 0;
};

}  // namespace quillet_core::platform
