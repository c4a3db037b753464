// The machine-readable result of a quillet-convert run: one JSON object.
#pragma once

#include <string>
#include <vector>

#include "quillet/host.h"

namespace quillet_host::convert {

// One document's end, after the tool's own output checks.
struct DocumentResult {
  std::string input;
  std::string output;
  bool ok = false;
  std::string message;        // the final word: the library's, or the output check's
  bool outputFailed = false;  // the tool could not make or place the PDF the library reported
  quillet_host::ConversionResult conversion;
};

// What went wrong with one document, for a program to act on: "none" when it is ok, the
// library's error kind ("module-error", "step-failed", ...) when the conversion failed, and
// "output-failed" when the conversion ended well but the tool found no PDF it could place.
std::string ErrorName(const DocumentResult& result);

// {"ok": ..., "results": [ {...}, ... ]}, one member set per document, followed by a line end.
std::string JsonReport(const std::vector<DocumentResult>& results);

// {"ok": false, "error": TEXT, "exit-status": STATUS, "results": []}: the run ended before any
// conversion (bad arguments or input, a printer that cannot be used).
std::string JsonError(const std::string& text, int exitStatus);

}  // namespace quillet_host::convert
