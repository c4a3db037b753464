// Writing a job's PDF to its output file so that no reader ever sees half a PDF, and a process
// killed while writing leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/posix/unique_fd.h"

namespace quillet_printer {

// A new content for the file at a path. It is written into an unnamed file (O_TMPFILE) in the
// path's folder and linked into place only by Commit, over whatever was there; where the file
// system has no unnamed files, into a hidden temporary file beside the path (".name.XXXXXX"),
// renamed by Commit. A file that was there keeps its permission bits; a new one gets 0666 less
// the process's umask. A path that names anything but a regular file (through a symbolic link
// too) is refused. Until Commit the path stays as it was, and an OutputFile that goes without
// Commit leaves nothing.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Makes the file for `path`; false with the reason in `error`.
  bool Open(const std::string& path, std::string& error);
  // Appends `bytes`; false with the reason (a full disk, say) in `error`.
  bool Write(std::string_view bytes, std::string& error);
  // Flushes the file to disk and puts it at the path; false with the reason in `error`.
  bool Commit(std::string& error);

  // The file's descriptor, open for reading and writing (for whoever writes it directly).
  int fd() const { return fd_.get(); }
  // Whether the file has no name until Commit (false: the hidden temporary file).
  bool unnamed() const { return temporary_.empty(); }

 private:
  std::string path_;
  std::string temporary_;  // the hidden temporary file's path, when there is one
  quillet_common::posix::UniqueFd fd_;
};

// Puts `content` at `path` through an OutputFile. False with the reason in `error`, leaving
// `path` as it was.
bool WriteOutputFile(const std::string& path, std::string_view content, std::string& error);

}  // namespace quillet_printer
