// Where the printer's installer keeps its log, as the installer writes it and as quillet-convert
// reads it for a hint: /var/log/quillet/install.log for an installation with root's rights, the
// user's state folder ($XDG_STATE_HOME/quillet, by default ~/.local/state/quillet) otherwise.
// $QUILLET_LOG_DIR moves the folder (tests, a private print system). Each program reads its own
// environment.
#pragma once

#include <string>
#include <string_view>

namespace quillet_protocol {

inline constexpr std::string_view SYSTEM_LOG_DIR = "/var/log/quillet";
inline constexpr char LOG_DIR_VARIABLE[] = "QUILLET_LOG_DIR";
inline constexpr std::string_view INSTALL_LOG_NAME = "install.log";

// The environment the log folder depends on; a null pointer is an unset variable.
struct LogFolderEnvironment {
  const char* logDir = nullptr;        // $QUILLET_LOG_DIR
  const char* xdgStateHome = nullptr;  // $XDG_STATE_HOME
  const char* home = nullptr;          // $HOME
};

// The installer's log folder: $QUILLET_LOG_DIR when set; else SYSTEM_LOG_DIR for root; else
// the user's state folder, from an absolute $XDG_STATE_HOME or from $HOME (a relative or empty
// value counts as unset, as the XDG rules say). "" when a user's run has neither.
std::string InstallLogFolder(const LogFolderEnvironment& environment, bool asRoot);

}  // namespace quillet_protocol
