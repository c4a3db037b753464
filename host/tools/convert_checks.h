// The checks quillet-convert makes before anything runs: texts the module's record must carry,
// inputs that must be readable files and outputs that must be writable, each failing with the
// one line that tells the problem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet_host::convert {

// A failed check: the one line that tells the problem; `usage` when an option was misused.
struct Problem {
  std::string text;
  bool usage = false;
};

inline Problem Usage(std::string text) {
  return Problem{std::move(text), true};
}

// The absolute form of a path given on the command line, without a trailing '/'.
std::string AbsolutePath(const std::string& path);

bool IsDirectory(const std::string& path);

// A text the module's record cannot hold whole would name another file or printer; a 0 inside
// would end it early. `what` names the text in the message.
std::optional<Problem> CheckRecordText(std::string_view text, const std::string& what);

// An input must be a readable regular file.
std::optional<Problem> CheckInput(const std::string& path);

// The folder must exist and take new files.
std::optional<Problem> CheckOutputFolder(const std::string& folder);

// An output file must be writable where it is, and must not be its own input.
std::optional<Problem> CheckOutputFile(const std::string& output, const std::string& input);

}  // namespace quillet_host::convert
