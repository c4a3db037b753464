// Finds the module program to start.
#pragma once

#include <optional>
#include <string>

namespace quillet_host::detail {

// The path of the module program: `given` when it holds a '/', else `given` looked up on PATH
// (its absolute folders only: see common/posix/program_search.h); an empty `given` means
// "QuilletModule" beside the running program, else where the install layout puts it relative to
// the running program's folder, else on PATH. Nothing when
// no runnable file is found; `error` then says where it was looked for.
std::optional<std::string> LocateModule(const std::string& given, std::string& error);

}  // namespace quillet_host::detail
