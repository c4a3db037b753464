/*
 * Runs a program to its end through the common child-process code and turns the raw wait status
 * into a ChildResult, and also provides scratch directories for tests. RunChild builds the
 * request, with both output streams as pipes, and throws only when the run reports a start error;
 * a failing exit status is returned as data. TempDir creates its directory on construction, Write
 * fills it, and the destructor removes the whole tree.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/errno_reason.h"
#include "common/posix/child_process.h"
#include "common/posix/file_io.h"
#include "common/posix/unique_fd.h"

namespace quillet_test {

using quillet_common::posix::ChildStream;
using quillet_common::posix::RunResult;
using quillet_common::posix::RunToEnd;
using quillet_common::posix::SpawnRequest;

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
  SpawnRequest request;
  request.argv = {program};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.environment = quillet_common::posix::EnvironmentWith(options.extraEnvironment);
  request.workingDirectory = options.workingDirectory;
  request.output = ChildStream::Pipe;
  request.error = ChildStream::Pipe;
  RunResult run = RunToEnd(request, std::chrono::seconds(options.timeoutSeconds));
  if (run.startError != 0)
    throw std::runtime_error(
        quillet_common::SystemError("cannot start " + program, run.startError));
  ChildResult result;
  result.out = std::move(run.output);
  result.err = std::move(run.error);
  // At most one of these two branches applies, so the other field keeps its default: exit 3 gives
  // exitStatus 3 and signal 0, while SIGKILL gives -1 and 9.
  if (WIFEXITED(run.waitStatus))
    result.exitStatus = WEXITSTATUS(run.waitStatus);
  if (WIFSIGNALED(run.waitStatus))
    result.signal = WTERMSIG(run.waitStatus);
  return result;
}

std::string TestEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
  // holds the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "quillet-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  const std::string file = path_ + "/" + name;
  // Lets `name` contain subdirectories, such as "bin/tool".
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // Close-on-exec: a program written here (a backend, a filter) cannot be started while any
  // process still holds it open for writing, and a child forked meanwhile would inherit it.
  const quillet_common::posix::UniqueFd out(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out)
    quillet_common::posix::WriteAll(out.get(), content);
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
  return file;
}

}  // namespace quillet_test
