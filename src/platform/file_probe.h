// File probe port: whether a path names a file that can be opened for reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet_core::platform {

// How a whole-file read ended.
enum class FileRead {
  Read,        // the text is the file's whole content
  CannotOpen,  // missing, no access, or a read error
  NotAFile,    // a folder, FIFO, socket or device: never read
  TooLarge,    // more bytes than the caller allows
};

// What an output path names, for the PDF to be put there.
enum class OutputPath {
  Usable,      // nothing yet, or a regular file other than the input
  NotAFile,    // a folder, FIFO, socket or device
  IsTheInput,  // the input file itself, under this name or another
};

class FileProbe {
 public:
  virtual ~FileProbe() = default;

  // True when `path` names an existing file that opens for reading, without creating it and
  // without locking others out. Directories and anything that does not open give false.
  virtual bool CanOpenForReading(std::u16string_view path) = 0;

  // What `output` names, and whether it is the file `input` names (empty: no input).
  virtual OutputPath CheckOutputPath(std::u16string_view output, std::u16string_view input) = 0;

  // Reads the whole regular file at `utf8Path` into `text`, sharing it with other readers and
  // writers, if it holds at most `maxBytes`.

  virtual FileRead ReadWholeFile(std::string_view utf8Path, std::size_t maxBytes,
                                 std::string& text) = 0;
};

}  // namespace quillet_core::platform
