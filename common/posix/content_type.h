// A file's type told by its content (libmagic), for the files whose name does not tell it: a
// README, a script without extension, a document that came on standard input.
#pragma once

#include <string>

namespace quillet_common::posix {

struct ContentType {
  std::string mimeType;  // lower case, such as "text/x-shellscript"; "" when it cannot be told
  bool text = false;     // the content is text (in a character set, not binary), whatever its type
};

// Whether the content is text that no other converter of the print system is for: any type in a
// character set (source code, scripts, XML, JSON, text/* itself) but PostScript, PDF and
// pictures (SVG is XML).
bool PrintsAsText(const ContentType& content);

// The type of the content of the file at `path`; an empty mimeType when the file cannot be read
// or the magic database cannot be loaded. A symbolic link is followed; compressed files are not
// opened up.
ContentType ContentTypeOfFile(const std::string& path);

}  // namespace quillet_common::posix
