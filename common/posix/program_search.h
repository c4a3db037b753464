// Finding a program the way a shell would, with one rule for the search path.
//
// Only absolute folders of a search path are searched. An empty entry (which a shell takes for
// the current folder) and a relative one are skipped: what the current folder holds is not
// chosen by whoever set PATH, and a program found there could run with our rights, or root's.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillet_common::posix {

// The search path when PATH is unset.
inline constexpr std::string_view DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

// Whether `path` is a regular file that we may execute.
bool IsRunnableFile(const std::string& path);

// The first runnable `name` in an absolute folder of `searchPath` (':'-separated); "" if none.
// `name` must not hold a '/'.
std::string FindOnSearchPath(std::string_view name, std::string_view searchPath);

// The program to run for `program`: itself when it holds a '/' (and is runnable), else the
// first runnable one of that name on $PATH (DEFAULT_SEARCH_PATH when PATH is unset); "" when
// there is none.
std::string ResolveProgram(const std::string& program);

// The first of the programs `names` (ResolveProgram) whose installation holds the file
// `companion`: beside the program that the one found is, or leads to through links (a program
// on the search path is often a link into the folder of its installation); "" when none does.
std::string FindProgramBeside(std::span<const std::string_view> names, std::string_view companion);

}  // namespace quillet_common::posix
