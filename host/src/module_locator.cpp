#include "module_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillet::host::detail {

namespace {

constexpr const char* kModuleName = "QuilletModule";

// Where an installed program finds the installed module, relative to the program's own folder
// (so that a tree installed under another root works the same); the build sets it from the
// install layout. Empty when the library is built without one.
#ifdef QUILLET_INSTALLED_MODULE_FROM_BINDIR
constexpr const char* kInstalledModuleFromBindir = QUILLET_INSTALLED_MODULE_FROM_BINDIR;
#else
constexpr const char* kInstalledModuleFromBindir = "";
#endif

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
    const std::string_view dir = colon == 0 || rest.empty() ? "." : rest.substr(0, colon);
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (Runnable(candidate))
      return candidate;
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The places tried before PATH: beside the running program (the build tree), then where the
// install layout puts the module relative to the program's folder.
std::vector<std::string> PlacesBesideUs() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return {};
  std::vector<std::string> places{(self.parent_path() / kModuleName).string()};
  if (kInstalledModuleFromBindir[0] != '\0')
    places.push_back((self.parent_path() / kInstalledModuleFromBindir).lexically_normal().string());
  return places;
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
  const std::vector<std::string> places = PlacesBesideUs();
  for (const std::string& place : places) {
    if (Runnable(place))
      return place;
  }
  if (auto found = SearchPath(kModuleName))
    return found;
  std::string tried;
  for (const std::string& place : places)
    tried += "at '" + place + "', ";
  error = std::string("the module program ") + kModuleName + " was found neither " +
          (tried.empty() ? std::string("beside this program, ") : tried) + "nor on PATH";
  return std::nullopt;
}

}  // namespace quillet::host::detail
