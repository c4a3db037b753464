// Runs a real program as a child and collects what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace quillet_test {

struct ChildResult {
  std::string out;      // standard output, byte for byte
  std::string err;      // standard error
  int exitStatus = -1;  // 0..255 when it exited; -1 when killed
  int signal = 0;       // the signal that killed it, or 0
};

struct ChildOptions {
  std::vector<std::string> extraEnvironment;  // "NAME=value", added to (or replacing) ours
  std::string workingDirectory;               // empty: ours
  int timeoutSeconds = 60;                    // the child is killed after this long
};

// Options that add `environment` ("NAME=value" entries) and wait at most `timeoutSeconds`.
inline ChildOptions WithEnvironment(std::vector<std::string> environment, int timeoutSeconds = 60) {
  ChildOptions options;
  options.extraEnvironment = std::move(environment);
  options.timeoutSeconds = timeoutSeconds;
  return options;
}

// Runs `program` with `arguments` (argv[1]...), waiting for it to end.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

// The value of an environment variable that CTest sets for the tests, or "" when unset.
std::string TestEnv(const char* name);

// A fresh, empty directory under the system's temporary folder, removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` into the file `name` inside the directory; returns its path.
  std::string Write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace quillet_test
