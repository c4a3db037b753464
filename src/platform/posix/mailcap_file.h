// The text of mime.types and mailcap files, read without touching the machine: the type a
// mime.types file gives an extension, and the print command a mailcap file gives a type. Running
// an entry's test command is the caller's (print_command_lookup.h).
//
// mime.types: one type a line, followed by its extensions; '#' starts a comment. mailcap: one
// entry a line, a trailing '\' joining the next line to it; '#' starts a comment line. An entry
// is ';'-separated fields ("\;" is a ';' inside a field): the type ("type/subtype", "type/*" or
// "type", any case), the view command, then "name=value" or "name" fields, of which "print=",
// "test=" and "needsterminal" count here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillet_core::posix {

// The MIME type (lower case) that a mime.types text gives the extension (lower case, no dot);
// "" when it gives none.
std::string MimeTypeIn(std::string_view text, std::string_view extension);

// Whether an entry's test command (its "test=" value, a template as for the command) passes.
using MailcapTest = std::function<bool(std::string_view test)>;

// The print command of the first entry of a mailcap text for the MIME type (lower case) that has
// one, needs no terminal (commands are started without one) and passes its test, if it has one;
// "" when there is none. `testPasses` is asked only about entries that would count otherwise.
std::string MailcapPrintCommand(std::string_view text, std::string_view mimeType,
                                const MailcapTest& testPasses);

}  // namespace quillet_core::posix
