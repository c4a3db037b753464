// PendingOutput: the file beside an output path that a conversion writes its PDF into, so that
// the output changes only when a whole PDF is there, and a run that fails, or two runs to one
// path, never remove or half-write a file that another run put at the path.
#pragma once

#include <sys/types.h>

#include <string>

namespace quillet_host::convert {

class PendingOutput {
 public:
  PendingOutput() = default;
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Chooses a free name ".NAME.XXXXXXXXXXXX" (random letters) in the folder of `output`. The
  // file is not made here: the module's printer makes it only when the PDF is whole, so that a
  // run killed before then leaves nothing. False with `error` set.
  bool Make(const std::string& output, std::string& error);

  // The file the module is to write, "" before Make.
  const std::string& path() const { return path_; }

  // Whether a PDF of this run's own is there: a regular file of this user that is not empty.
  bool Written() const;

  // Renames the file over the output, with the permission bits the output has, or 0666 less
  // the umask for a new one; false with `error` set (the file is then still removed).
  bool Place(std::string& error);

 private:
  std::string output_;
  std::string path_;
};

}  // namespace quillet_host::convert
