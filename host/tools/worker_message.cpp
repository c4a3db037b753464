/*
 * Reads and writes the message layout shared by requests and replies: one line of JSON, a newline,
 * then raw bytes. ParseRequest checks the header line member by member and hands out a request
 * only when every check has passed; otherwise it returns an error text, along with the request id
 * if that had already been accepted. ReplyBody joins a result line and a PDF, and SplitReply takes
 * them apart again. The functions keep no changing state between calls.
 */
#include "worker_message.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <set>

#include "page_options.h"

namespace quillet_host::worker {

namespace {

constexpr std::size_t kMaxRequestId = 128;
constexpr std::size_t kMaxName = 255;

// Spaces are refused along with control characters. Bytes above 0x7f fail whether char is signed
// or not: as negative values they fall below ' ', as positive ones they lie above '~'.
bool ValidRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestId)
    return false;
  for (const char c : id) {
    if (c <= ' ' || c > '~')
      return false;
  }
  return true;
}

// A name that stays one file inside the worker's folder, whatever the module does with it.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..")
    return false;
  for (const char c : name) {
    // Without the cast, bytes of UTF-8 names would be negative where char is signed and be refused
    // as control characters. A zero byte is refused, so the name is not cut short when it is later
    // passed to the system as a C string.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\')
      return false;
  }
  return true;
}

// A member that must be a string when present; nullptr when absent, `bad` when not a string.
const rapidjson::Value* StringMember(const rapidjson::Value& object, const char* key, bool& bad) {
  // `bad` is only ever set here, never cleared, so one flag can gather the outcome of several
  // lookups before the caller tests it.
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd())
    return nullptr;
  if (!it->value.IsString()) {
    bad = true;
    return nullptr;
  }
  return &it->value;
}

std::string_view View(const rapidjson::Value& value) {
  return {value.GetString(), value.GetStringLength()};
}

// Drops any request but keeps the request id, so a refusal can still be matched to its request
// once the id has been read.
ReadRequest Refused(ReadRequest read, std::string error) {
  read.request.reset();
  read.error = std::move(error);
  return read;
}

}  // namespace

ReadRequest ParseRequest(std::string_view body) {
  ReadRequest read;
  // The search stops at the limit, so a large body without a newline is not scanned to its end.
  // The newline counts towards the limit: the JSON itself can be at most MAX_HEADER_BYTES - 1
  // long.
  const std::size_t lineEnd = body.substr(0, MAX_HEADER_BYTES).find('\n');
  if (lineEnd == std::string_view::npos)
    return Refused(std::move(read), "the request has no header line of at most " +
                                        std::to_string(MAX_HEADER_BYTES) + " bytes");
  const std::string_view header = body.substr(0, lineEnd);
  const std::string_view document = body.substr(lineEnd + 1);

  rapidjson::Document json;
  // Anything after the object but blanks is refused by the parser itself.
  json.Parse(header.data(), header.size());
  if (json.HasParseError())
    return Refused(std::move(read), std::string("the request's header is not one JSON object: ") +
                                        rapidjson::GetParseError_En(json.GetParseError()));
  if (!json.IsObject())
    return Refused(std::move(read), "the request's header is not a JSON object");

  static const std::set<std::string_view> kMembers = {"request-id", "name", "method", "paper",
                                                      "margins"};
  // Unknown members are refused rather than skipped, so a misspelt "margin" is reported instead of
  // the document being converted with default margins.
  for (const auto& member : json.GetObject()) {
    if (!kMembers.contains(View(member.name)))
      return Refused(std::move(read),
                     "the request has an unknown member '" + std::string(View(member.name)) + "'");
  }

  bool bad = false;
  const rapidjson::Value* id = StringMember(json, "request-id", bad);
  if (id == nullptr || !ValidRequestId(View(*id)))
    return Refused(std::move(read),
                   "the request needs a \"request-id\" of 1 to 128 printable characters");
  // Stored before the other members are checked: refusals from here on carry the id, while those
  // above leave it empty.
  read.requestId = std::string(View(*id));

  Request request;
  request.requestId = read.requestId;
  const rapidjson::Value* name = StringMember(json, "name", bad);
  if (name == nullptr || !ValidName(View(*name)))
    return Refused(std::move(read), "the request needs a \"name\" that is a plain file name");
  request.name = std::string(View(*name));

  if (const rapidjson::Value* method = StringMember(json, "method", bad)) {
    const std::string_view m = View(*method);
    if (m == "batch")
      request.method = Method::Batch;
    else if (m == "launch")
      request.method = Method::Launch;
    else if (m != "auto")
      bad = true;
  }
  // A request id or name of the wrong type has already returned above, so `bad` can only come from
  // "method" here: either not a string or an unknown word.
  if (bad)
    return Refused(std::move(read),
                   "the request's \"method\" must be \"auto\", \"batch\" or \"launch\"");

  // When "paper" or "margins" is absent, the fields keep the values Request starts with.
  if (const rapidjson::Value* paper = StringMember(json, "paper", bad)) {
    const auto size = quillet_host::convert::ParsePaper(View(*paper));
    if (!size)
      return Refused(std::move(read), "the request's \"paper\" is not a paper size");
    request.pageWidthMmBy10 = size->widthMmBy10;
    request.pageHeightMmBy10 = size->heightMmBy10;
  }
  if (const rapidjson::Value* margins = StringMember(json, "margins", bad)) {
    const auto m = quillet_host::convert::ParseMargins(View(*margins));
    if (!m)
      return Refused(std::move(read), "the request's \"margins\" are not margins");
    request.marginHorizontalMmBy10 = m->horizontalMmBy10;
    request.marginVerticalMmBy10 = m->verticalMmBy10;
  }
  // `bad` was false after the method check, so it now means that one of these two members was
  // present but not a string.
  if (bad)
    return Refused(std::move(read), "the request's \"paper\" and \"margins\" must be texts");

  // Only the upper size is limited: a body that ends right after its header line gives an empty
  // document, which is accepted.
  if (document.size() > MAX_DOCUMENT_BYTES)
    return Refused(std::move(read),
                   "the document is larger than " + std::to_string(MAX_DOCUMENT_BYTES) + " bytes");
  request.document = document;
  read.request = std::move(request);
  return read;
}

// The line must end with its newline and contain no other, because SplitReply cuts at the first
// one it finds; the PDF may hold any bytes.
std::string ReplyBody(std::string_view jsonLine, std::string_view pdf) {
  std::string body;
  body.reserve(jsonLine.size() + pdf.size());
  body.append(jsonLine);
  body.append(pdf);
  return body;
}

// "{}\n%PDF-1.7" splits into "{}\n" and "%PDF-1.7", and "{}\n" alone gives an empty PDF. Both
// results are views into `body`, which has to outlive them; without a newline they are left
// untouched.
bool SplitReply(std::string_view body, std::string_view& jsonLine, std::string_view& pdf) {
  const std::size_t end = body.find('\n');
  if (end == std::string_view::npos)
    return false;
  jsonLine = body.substr(0, end + 1);
  pdf = body.substr(end + 1);
  return true;
}

}  // namespace quillet_host::worker
