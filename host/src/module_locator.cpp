#include "module_locator.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/posix/executable_path.h"
#include "common/posix/program_search.h"

namespace quillet_host::detail {

namespace {

constexpr const char* kModuleName = "QuilletModule";

using quillet_common::posix::IsRunnableFile;

// Where an installed program finds the installed module, relative to the program's own folder
// (so that a tree installed under another root works the same); the build sets it from the
// install layout. Empty when the library is built without one.
#ifdef QUILLET_INSTALLED_MODULE_FROM_BINDIR
constexpr const char* kInstalledModuleFromBindir = QUILLET_INSTALLED_MODULE_FROM_BINDIR;
#else
constexpr const char* kInstalledModuleFromBindir = "";
#endif

// Where the installation puts the module, for the programs of other packages that link the
// library; empty when the library is built without an install layout.
#ifdef QUILLET_INSTALLED_MODULE
constexpr const char* kInstalledModule = QUILLET_INSTALLED_MODULE;
#else
constexpr const char* kInstalledModule = "";
#endif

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

// The places tried before PATH. Our own programs find the module of their own tree: beside the
// running program (the build tree), then where the install layout puts it relative to the
// program's folder (an installed tree, under whatever root). Any other program finds the
// installed module where the installation put it.
std::vector<std::string> PlacesToLook() {
  std::vector<std::string> places;
  if (const std::filesystem::path self = quillet_common::posix::ExecutablePath(); !self.empty()) {
    places.push_back((self.parent_path() / kModuleName).string());
    if (kInstalledModuleFromBindir[0] != '\0')
      places.push_back(
          (self.parent_path() / kInstalledModuleFromBindir).lexically_normal().string());
  }
  if (kInstalledModule[0] != '\0' &&
      std::find(places.begin(), places.end(), kInstalledModule) == places.end())
    places.push_back(kInstalledModule);
  return places;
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
  const std::vector<std::string> places = PlacesToLook();
  for (const std::string& place : places) {
    if (IsRunnableFile(place))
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

}  // namespace quillet_host::detail
