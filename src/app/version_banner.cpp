#include "app/version_banner.h"

#include "app/quillet_app.h"

namespace quillet_core {

std::string VersionText(const platform::FileVersion& version) {
  if (!version.components)
    return {};
  const auto& c = *version.components;
  return std::to_string(c[0]) + "." + std::to_string(c[1]) + "." + std::to_string(c[2]) + "." +
         std::to_string(c[3]);
}

void PrintVersionBanner(QuilletApp& app) {
  std::u16string executable;
  // The path is not printed; it only decides whether there is a banner.
  if (!app.ports.module.ExecutablePath(executable) || executable.empty())
    return;
  platform::FileVersion version;
  // A successful read without components still prints the line, with an empty version.
  if (!app.ports.module.ReadFileVersion(version))
    return;
  app.ports.console.Write("QuilletModule " + VersionText(version) + ".\n");
}

}  // namespace quillet_core
