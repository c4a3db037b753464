// The fleet's message format: what a conversion request carries and what its reply carries.
//
// A request is an AMQP message whose header table has "quillet-format" = 1 (the version of this
// format; any other value is refused) and whose body is
//
//   a JSON object on one line, ended by "\n", at most MAX_HEADER_BYTES bytes with its line end:
//     "request-id"  (text, required): 1 to 128 printable ASCII characters, no space
//     "name"        (text, required): the document's file name, 1 to 255 bytes of UTF-8 without
//                   '/', '\\', control characters, and not "." or ".."; its extension chooses
//                   the method when none is given
//     "method"      (text): "auto" (the default: by the name's type), "batch" or "launch"
//     "paper"       (text): as quillet-convert --paper ("A4", "8.5x11in", ...)
//     "margins"     (text): as quillet-convert --margins ("10,20", "0.5in", ...)
//   then the document's bytes, at most MAX_DOCUMENT_BYTES.
//
// Members not listed are refused, so that a misspelt option is never ignored silently. The
// request's reply_to names the queue of the reply; its correlation_id is copied to the reply
// (the request id when it has none).
//
// A reply has "quillet-format" = 1, "quillet-request-id" and "quillet-ok" (boolean) in its header
// table and a body of one JSON line, the object quillet-convert --json prints for a run of this
// one document (or, for a request that could not be read, its error object), ended by "\n", then
// the PDF's bytes (none when the conversion failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet_host::worker {

inline constexpr std::int64_t FORMAT_VERSION = 1;
inline constexpr const char* FORMAT_HEADER = "quillet-format";
inline constexpr const char* REQUEST_ID_HEADER = "quillet-request-id";
inline constexpr const char* OK_HEADER = "quillet-ok";
inline constexpr const char* REASON_HEADER = "quillet-reason";
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 64 * 1024 * 1024;

enum class Method { Auto, Batch, Launch };

// A request as read from a message body.
struct Request {
  std::string requestId;
  std::string name;
  Method method = Method::Auto;
  std::int32_t pageWidthMmBy10 = 0;  // 0: the printer's own
  std::int32_t pageHeightMmBy10 = 0;
  std::int32_t marginHorizontalMmBy10 = 0;
  std::int32_t marginVerticalMmBy10 = 0;
  std::string_view document;  // into the body it was read from
};

// A request, or why the body is not one (one line, for a person).
struct ReadRequest {
  std::optional<Request> request;
  std::string error;
  std::string requestId;  // the id when the header had a usable one, even if the rest failed
};

// Reads a request body. Nothing in `body` is trusted; the result points into it.
ReadRequest ParseRequest(std::string_view body);

// A reply body: the JSON line (which must end in "\n") and the PDF after it.
std::string ReplyBody(std::string_view jsonLine, std::string_view pdf);

// Splits a reply body at its first line end; false when it has none.
bool SplitReply(std::string_view body, std::string_view& jsonLine, std::string_view& pdf);

}  // namespace quillet_host::worker
