/*
 * Turns program names into paths that can be run. ResolveProgram checks a name with a slash as it
 * is and sends others through FindOnSearchPath, and FindProgramBeside builds on it to pick a
 * program by what lies in its installation.
 */
#include "common/posix/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quillet_common::posix {

bool IsRunnableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string FindOnSearchPath(std::string_view name, std::string_view searchPath) {
  if (name.empty() || name.find('/') != std::string_view::npos)
    return {};
  std::size_t start = 0;
  // With "/a:" the second round starts at 3, the size: the empty last entry is read and skipped,
  // and start 4 ends the loop.
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos)
      end = searchPath.size();
    const std::string_view folder = searchPath.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/')
      continue;
    std::string candidate(folder);
    if (candidate.back() != '/')
      candidate += '/';
    candidate += name;
    if (IsRunnableFile(candidate))
      return candidate;
  }
  return {};
}

std::string ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return IsRunnableFile(program) ? program : std::string();
  const char* path = std::getenv("PATH");
  return FindOnSearchPath(program, path != nullptr ? std::string_view(path) : DEFAULT_SEARCH_PATH);
}

std::string FindProgramBeside(std::span<const std::string_view> names, std::string_view companion) {
  for (const std::string_view name : names) {
    const std::string program = ResolveProgram(std::string(name));
    if (program.empty())
      continue;
    std::error_code ec;
    // Links are followed only for the check: when /usr/bin/x leads to /opt/x/x, the companion is
    // sought in /opt/x, but /usr/bin/x is returned.
    const std::filesystem::path real = std::filesystem::canonical(program, ec);
    if (!ec && std::filesystem::is_regular_file(real.parent_path() / companion, ec))
      return program;
  }
  return {};
}

}  // namespace quillet_common::posix
