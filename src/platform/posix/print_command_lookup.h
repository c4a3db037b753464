// The print command registered for a file's type on POSIX: the type from mime.types, the
// command from a mailcap "print=" entry, else CUPS itself for the types it converts. The user's
// own files (~/.mime.types, ~/.mailcap) come before the system's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet_impl::posix {

// The system-wide files of the lookup; the user's own (~/.mime.types, ~/.mailcap) come first.
struct ShellLookupFiles {
  std::vector<std::string> mimeTypes{"/etc/mime.types"};
  std::vector<std::string> mailcaps{"/etc/mailcap"};
};

// The command that stands for CUPS itself printing a file.
inline constexpr std::string_view CUPS_PRINT_COMMAND = "lp";

// The MIME type and print command found for an extension (UTF-8); command "" when there is none.
struct PrintCommand {
  std::string mimeType;
  std::string command;
};

// The print command for the extension (".txt", its dot included; case does not matter). A
// mailcap command is a template (see ExpandMailcapCommand); CUPS_PRINT_COMMAND stands for CUPS.
PrintCommand FindPrintCommand(std::string_view extension, const ShellLookupFiles& systemFiles);

}  // namespace quillet_impl::posix
