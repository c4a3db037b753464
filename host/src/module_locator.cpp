#include "module_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillet::host::detail {

namespace {

constexpr const char* kModuleName = "QuilletModule";

// Whether `path` is a regular file that we may execute.
bool Runnable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// `name` in the first directory of PATH that holds it as a runnable file.
std::optional<std::string> SearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty())
      dir = ".";
    const std::string candidate = dir + "/" + name;
    if (Runnable(candidate))
      return candidate;
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> LocateModule(const std::string& given, std::string& error) {
  if (given.find('/') != std::string::npos) {
    if (Runnable(given))
      return given;
    error = "the module program '" + given + "' is not a runnable file";
    return std::nullopt;
  }
  if (!given.empty()) {
    if (auto found = SearchPath(given))
      return found;
    error = "the module program '" + given + "' was not found on PATH";
    return std::nullopt;
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string besideUs;
  if (!ec) {
    besideUs = (self.parent_path() / kModuleName).string();
    if (Runnable(besideUs))
      return besideUs;
  }
  if (auto found = SearchPath(kModuleName))
    return found;
  error = std::string("the module program ") + kModuleName + " was found neither " +
          (besideUs.empty() ? std::string("beside this program") : "at '" + besideUs + "'") +
          " nor on PATH";
  return std::nullopt;
}

}  // namespace quillet::host::detail
