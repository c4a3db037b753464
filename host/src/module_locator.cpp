#include "module_locator.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/posix/executable_path.h"
#include "common/posix/program_search.h"

namespace quillet::host::detail {

namespace {

constexpr const char* kModuleName = "QuilletModule";

using quillet_common::posix::IsRunnableFile;

// `name` in the first absolute folder of PATH that holds it as a runnable file.
std::optional<std::string> SearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    return std::nullopt;
  std::string found = quillet_common::posix::FindOnSearchPath(name, path);
  if (found.empty())
    return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::string> LocateModule(const std::string& given, std::string& error) {
  if (given.find('/') != std::string::npos) {
    if (IsRunnableFile(given))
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
  const std::string self = quillet_common::posix::ExecutablePath();
  std::string besideUs;
  if (!self.empty()) {
    besideUs = (std::filesystem::path(self).parent_path() / kModuleName).string();
    if (IsRunnableFile(besideUs))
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
