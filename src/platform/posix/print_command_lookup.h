// The print command registered for a file's type on POSIX: the type from mime.types (or, when
// the name gives none that prints, from the file's content, any text printing as plain text),
// then, in this order,
//   1. the user's own ~/.mailcap: a user's explicit choice;
//   2. the office suite, headless, for the office document types and HTML
//      (protocol/office_suite.h): it converts the document to a PDF in a private folder, which
//      goes to CUPS (the suite's headless builds have no printers of their own);
//   3. the system's mailcap files;
//   4. CUPS itself for the types it converts, and as plain text for any other text/* type.
// The suite comes before the system's mailcap because the entries that packages put there start
// it with a window and the user's profile, where a second start hands the document to an
// instance already running, which prints to its own printer rather than to ours. Without the
// suite an office type has no command (and the package that would give it one is named): its
// source is never printed as text. The user's ~/.mime.types comes before the system's.
//
// Mailcap entries that need a terminal are skipped; one with "test=" counts only when its test
// command, run through /bin/sh with %s and %t filled in as for the command, exits with 0 within
// MAILCAP_TEST_LIMIT. A test that needs the file is taken as passed when no file is given; the
// launch, which knows the file, decides.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/office_suite.h"

namespace quillet_core::posix {

// The system-wide files of the lookup; the user's own (~/.mime.types, ~/.mailcap) come first.
struct ShellLookupFiles {
  std::vector<std::string> mimeTypes{"/etc/mime.types"};
  std::vector<std::string> mailcaps{"/etc/mailcap"};
};

// The command that stands for CUPS itself printing a file.
inline constexpr std::string_view CUPS_PRINT_COMMAND = "lp";

// How long a mailcap entry's test command may run before it counts as failed.
inline constexpr std::chrono::milliseconds MAILCAP_TEST_LIMIT{2000};

// What prints a type.
enum class PrintHandler {
  None,       // nothing
  Mailcap,    // a mailcap command template (see ExpandMailcapCommand), through /bin/sh
  Cups,       // CUPS itself, which finds the type out
  PlainText,  // CUPS, told that the file is plain text
  Office,     // the office suite's PDF of the file, printed through CUPS
};

// The MIME type and print command found for an extension (UTF-8).
struct PrintCommand {
  std::string mimeType;
  PrintHandler handler = PrintHandler::None;
  // The mailcap template; for the others the command in words ("lp", the suite's program and
  // its options); "" for None.
  std::string command;
  std::string program;                                               // Office: the suite's program
  const quillet_protocol::OfficeDocumentType* officeType = nullptr;  // Office: the type
  // None: the package that would give the type a command ("" when there is none to suggest).
  std::string missingPackage;
};

// The print command for the extension (".txt", its dot included; case does not matter; "" for
// none) of `file` (UTF-8; "" when only the type is asked about). With a file, its content
// decides when the extension gives no type or one that nothing prints.
PrintCommand FindPrintCommand(std::string_view extension, const ShellLookupFiles& systemFiles,
                              std::string_view file = {});

}  // namespace quillet_core::posix
