/*
 * Picks the log folder by precedence from values the caller passes in, without reading the
 * environment or touching the disk.
 */
#include "protocol/install_log.h"

namespace quillet_protocol {

namespace {

bool IsAbsolute(const char* value) {
  return value != nullptr && value[0] == '/';
}

}  // namespace

std::string InstallLogFolder(const LogFolderEnvironment& environment, bool asRoot) {
  // A set $QUILLET_LOG_DIR wins even for root and, unlike the later values, may be relative.
  if (environment.logDir != nullptr && environment.logDir[0] != '\0')
    return environment.logDir;
  if (asRoot)
    return std::string(SYSTEM_LOG_DIR);
  if (IsAbsolute(environment.xdgStateHome))
    return std::string(environment.xdgStateHome) + "/quillet";
  if (IsAbsolute(environment.home))
    return std::string(environment.home) + "/.local/state/quillet";
  return {};
}

}  // namespace quillet_protocol
