// The office pool's socket: where it is, and what goes over it.
//
// The pool program listens on a Unix stream socket, $XDG_RUNTIME_DIR/quillet/office-pool.sock
// (the folder 0700, the socket 0600), and serves only peers of its own user. One connection
// carries one conversion:
//
//   request  "convert" NUL <input path> NUL <output path> NUL <import filter> NUL
//   answer   "ok" NUL                         the PDF is at the output path
//            "error" NUL <reason> NUL         it is not, and why
//
// Paths are absolute, any bytes but NUL; the filter may be empty. A request is at most
// OFFICE_POOL_REQUEST_MAX bytes; the pool closes a connection that sends more, or less.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillet_printer {

inline constexpr std::size_t OFFICE_POOL_REQUEST_MAX = 3 * 4096 + 64;

// The socket's path for the runtime folder `runtimeFolder` (the value of $XDG_RUNTIME_DIR);
// "" when that is not an absolute path.
std::string OfficePoolSocketPath(const char* runtimeFolder);

struct OfficePoolRequest {
  std::string inputPath;
  std::string outputPath;
  std::string importFilter;
};

std::string EncodeRequest(const OfficePoolRequest& request);

enum class Parse { Incomplete, Complete, Invalid };
// Reads a request from the bytes received so far.
Parse ParseRequest(std::string_view bytes, OfficePoolRequest& request);

// The answer: nullopt error for "ok".
std::string EncodeAnswer(const std::optional<std::string>& error);
// Reads an answer; Complete with `error` set for "error", empty for "ok".
Parse ParseAnswer(std::string_view bytes, std::optional<std::string>& error);

}  // namespace quillet_printer
