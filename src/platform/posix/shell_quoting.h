// Quoting for a POSIX shell: literal words, and mailcap command templates filled in so that the
// shell sees each value as literal text.
#pragma once

#include <string>
#include <string_view>

namespace quillet_core::posix {

// The word for `text` in a POSIX shell command: single-quoted, each ' written as '\''.
std::string ShellQuoted(std::string_view text);

// The mailcap command template with %s replaced by the file and %t by the type, each quoted so
// that the shell sees it as literal text wherever it stands (bare, inside '...' or inside
// "..."); %{name} becomes empty and %% a single %. `usesFile` tells whether %s occurred.
std::string ExpandMailcapCommand(std::string_view command, std::string_view file,
                                 std::string_view mimeType, bool& usesFile);

}  // namespace quillet_core::posix
