// A test that needs a working directory of its own changes it only through these, so that the
// next test in the same program starts where the program started.
#pragma once

#include <filesystem>
#include <string>

#include "support/child_process.h"

namespace quillet_test {

// Makes `folder` the working directory while the object lives, then returns to the one it
// replaced (also when the test fails on the way). Throws when `folder` cannot be entered.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// A fresh temporary folder that is the working directory while the object lives; the previous
// working directory comes back before the folder is removed.
class ScopedTempDir {
 public:
  ScopedTempDir() : inside_(dir_.path()) {}
  const std::string& path() const { return dir_.path(); }
  // Writes `content` into the file `name` inside the folder; returns its path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const {
    return dir_.Write(name, content, mode);
  }

 private:
  TempDir dir_;  // declared first: removed after the working directory has been given back
  ScopedWorkingDirectory inside_;
};

}  // namespace quillet_test
