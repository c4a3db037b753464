/*
 * Writes the outcome of a run as one JSON object on a single line. JsonReport covers finished runs
 * with one entry for each document, JsonError a failure with no results to list. Both carry "ok"
 * and a "results" array, so a reader can treat them alike. All text values pass through String,
 * which makes them valid UTF-8 before the writer escapes them.
 */
#include "json_report.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/text_conversion.h"

namespace quillet_host::convert {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Key(Writer& w, const char* key) {
  w.Key(key);
}

// A string member; bytes that are not UTF-8 (a module's console may hold any) become U+FFFD, so
// that the document stays valid JSON.
void String(Writer& w, const std::string& text) {
  // The round trip through wide text does the repair. The length passed on must be that of the
  // repaired text, which can differ: one bad byte becomes the three bytes of U+FFFD.
  const std::string clean = quillet_common::WideToUtf8(quillet_common::Utf8ToWide(text));
  w.String(clean.data(), static_cast<rapidjson::SizeType>(clean.size()));
}

// A number, or null when absent.
void OptionalInt(Writer& w, const std::optional<int>& value) {
  if (value)
    w.Int(*value);
  else
    w.Null();
}

void Lines(Writer& w, const std::vector<std::string>& lines) {
  w.StartArray();
  for (const std::string& line : lines)
    String(w, line);
  w.EndArray();
}

// Writes every key for every document, with null for what is absent, so that readers need not test
// whether a key exists.
void Document(Writer& w, const DocumentResult& r) {
  const quillet_host::ConversionResult& c = r.conversion;
  w.StartObject();
  Key(w, "input");
  String(w, r.input);
  Key(w, "output");
  if (r.output.empty())
    w.Null();
  else
    String(w, r.output);
  Key(w, "ok");
  w.Bool(r.ok);
  Key(w, "outcome");
  String(w, std::string(quillet_host::OutcomeName(c.outcome)));
  Key(w, "status");
  // Name and number come from the same status value, so the two members always agree.
  String(w, std::string(quillet_host::StatusName(c.last.status)));
  Key(w, "status-code");
  w.Int(static_cast<int>(c.last.status));
  Key(w, "job-id");
  w.Int(c.last.jobId);
  Key(w, "pages-printed");
  w.Int(c.last.pagesPrinted);
  Key(w, "exit-status");
  OptionalInt(w, c.exitStatus);
  Key(w, "exit-code");
  OptionalInt(w, c.moduleCode);
  Key(w, "signal");
  OptionalInt(w, c.signal);
  Key(w, "error");
  String(w, ErrorName(r));
  Key(w, "message");
  String(w, r.message);
  Key(w, "failed-step");
  if (c.failedStep.empty())
    w.Null();
  else
    String(w, c.failedStep);
  Key(w, "console");
  Lines(w, c.output);
  Key(w, "errors");
  Lines(w, c.errors);
  w.EndObject();
}

}  // namespace

// Order matters: success hides any other state, and a PDF that could not be delivered is named
// before the conversion's own error, which may then say nothing went wrong.
std::string ErrorName(const DocumentResult& result) {
  if (result.ok)
    return "none";
  if (result.outputFailed)
    return "output-failed";
  return std::string(quillet_host::ErrorKindName(result.conversion.error));
}

std::string JsonReport(const std::vector<DocumentResult>& results) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  // Starts false for an empty list, since a run without results must not read as a success. One
  // failed document makes the whole report false.
  bool ok = !results.empty();
  for (const DocumentResult& r : results)
    ok = ok && r.ok;
  w.StartObject();
  Key(w, "ok");
  w.Bool(ok);
  Key(w, "results");
  w.StartArray();
  for (const DocumentResult& r : results)
    Document(w, r);
  w.EndArray();
  w.EndObject();
  // The writer adds no line breaks and escapes those inside strings, so this final one is the only
  // one and ends the report.
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// The empty "results" array is written on purpose, so that code looping over it works for errors
// too.
std::string JsonError(const std::string& text, int exitStatus) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  Key(w, "ok");
  w.Bool(false);
  Key(w, "error");
  String(w, text);
  Key(w, "exit-status");
  w.Int(exitStatus);
  Key(w, "results");
  w.StartArray();
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace quillet_host::convert
