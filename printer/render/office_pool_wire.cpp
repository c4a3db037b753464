/*
 * Encodes and parses the pool's messages as NUL-terminated fields. The parsers get all bytes
 * received so far and start afresh on each call, so a reader appends what arrives and calls again
 * while the result is Incomplete. Bytes after the last expected field make a message Invalid,
 * which holds a connection to one message each way.
 */
#include "office_pool_wire.h"

#include <vector>

namespace quillet_printer {
namespace {

// The first `count` NUL-terminated fields of `bytes` (fewer when they have not all come).
std::vector<std::string_view> Fields(std::string_view bytes, std::size_t count) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (fields.size() < count) {
    // A field counts only once its NUL has come, so a half-received path is not taken for a whole
    // one.
    const std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos)
      break;
    fields.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// The bytes the fields took up, with one NUL each; a parser compares this with the bytes received
// to find trailing ones.
std::size_t FieldsLength(const std::vector<std::string_view>& fields) {
  std::size_t length = 0;
  for (std::string_view field : fields)
    length += field.size() + 1;
  return length;
}

}  // namespace

std::string OfficePoolSocketPath(const char* runtimeFolder) {
  if (runtimeFolder == nullptr || runtimeFolder[0] != '/')
    return {};
  return std::string(runtimeFolder) + "/quillet/office-pool.sock";
}

std::string EncodeRequest(const OfficePoolRequest& request) {
  std::string bytes = "convert";
  for (const std::string* field :
       {&request.inputPath, &request.outputPath, &request.importFilter}) {
    bytes.push_back('\0');
    bytes += *field;
  }
  bytes.push_back('\0');
  return bytes;
}

Parse ParseRequest(std::string_view bytes, OfficePoolRequest& request) {
  const std::vector<std::string_view> fields = Fields(bytes, 4);
  // A wrong first word is refused as soon as its NUL arrives, without waiting for the other
  // fields.
  if (!fields.empty() && fields[0] != "convert")
    return Parse::Invalid;
  // The limit is 3 * 4096 + 64 = 12352 bytes; without this check a sender of no NULs could make
  // the reader's buffer grow on and on.
  if (fields.size() < 4)
    return bytes.size() > OFFICE_POOL_REQUEST_MAX ? Parse::Invalid : Parse::Incomplete;
  // "convert", "/a", "/b" and an empty filter take 8 + 3 + 3 + 1 = 15 bytes; a sixteenth byte
  // makes the request Invalid.
  if (FieldsLength(fields) != bytes.size() || bytes.size() > OFFICE_POOL_REQUEST_MAX)
    return Parse::Invalid;
  if (fields[1].empty() || fields[1][0] != '/' || fields[2].empty() || fields[2][0] != '/')
    return Parse::Invalid;
  request.inputPath = fields[1];
  request.outputPath = fields[2];
  request.importFilter = fields[3];
  return Parse::Complete;
}

std::string EncodeAnswer(const std::optional<std::string>& error) {
  // The explicit length keeps the NUL, at which a plain C string would end.
  if (!error)
    return std::string("ok\0", 3);
  std::string bytes("error\0", 6);
  bytes += *error;
  bytes.push_back('\0');
  return bytes;
}

Parse ParseAnswer(std::string_view bytes, std::optional<std::string>& error) {
  const std::vector<std::string_view> fields = Fields(bytes, 2);
  // The longer first word, "error", takes 6 bytes with its NUL, so 9 bytes without any NUL cannot
  // become an answer.
  if (fields.empty())
    return bytes.size() > 8 ? Parse::Invalid : Parse::Incomplete;
  if (fields[0] == "ok") {
    error.reset();
    return bytes.size() == 3 ? Parse::Complete : Parse::Invalid;
  }
  if (fields[0] != "error")
    return Parse::Invalid;
  if (fields.size() < 2)
    return Parse::Incomplete;
  error = std::string(fields[1]);
  return FieldsLength(fields) == bytes.size() ? Parse::Complete : Parse::Invalid;
}

}  // namespace quillet_printer
