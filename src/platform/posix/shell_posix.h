// The shell on POSIX: print commands registered for MIME types (types from mime.types, commands
// from mailcap "print=" entries, else CUPS itself for what it converts), and hidden launches
// that print to the PDF printer's queue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace quillet_impl::posix {

// The system-wide files of the lookup; the user's own (~/.mime.types, ~/.mailcap) come first.
struct ShellLookupFiles {
  std::vector<std::string> mimeTypes{"/etc/mime.types"};
  std::vector<std::string> mailcaps{"/etc/mailcap"};
};

class PosixShell : public platform::Shell {
 public:
  PosixShell() = default;
  explicit PosixShell(ShellLookupFiles systemFiles) : systemFiles_(std::move(systemFiles)) {}

  // The queue that started print commands print to (PRINTER and LPDEST); unset until given.
  void SetPrinterQueue(std::string queue) { queue_ = std::move(queue); }

  // Children print to the printer's queue (PRINTER and LPDEST name it).
  void UsePrinter(std::u16string_view printerName) override;

  std::u16string FindExtension(std::u16string_view path) override;
  std::u16string AssociatedCommand(std::u16string_view extension,
                                   std::u16string_view verb) override;
  bool ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) override;
  bool StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) override;

 private:
  // The MIME type and print command for the extension (UTF-8); command "" when there is none.
  struct PrintCommand {
    std::string mimeType;
    std::string command;
  };
  PrintCommand FindCommand(std::u16string_view extension) const;

  // Starts `argv` detached and hidden; `inputFile` is its standard input ("" for /dev/null).
  bool StartDetached(const std::vector<std::string>& argv, const std::string& inputFile) const;

  ShellLookupFiles systemFiles_;
  std::string queue_;
};

// The command that stands for CUPS itself printing a file.
inline constexpr std::string_view CUPS_PRINT_COMMAND = "lp";

// The word for `text` in a POSIX shell command: single-quoted, each ' written as '\''.
std::string ShellQuoted(std::string_view text);

// The mailcap command template with %s replaced by the file and %t by the type, each quoted so
// that the shell sees it as literal text wherever it stands (bare, inside '...' or inside
// "..."); %{name} becomes empty and %% a single %. `usesFile` tells whether %s occurred.
std::string ExpandMailcapCommand(std::string_view command, std::string_view file,
                                 std::string_view mimeType, bool& usesFile);

}  // namespace quillet_impl::posix
