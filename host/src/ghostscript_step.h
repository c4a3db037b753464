// The steps after the print that Ghostscript's PDF writer does: PDF/A-2b, every colour to gray,
// and the standard fonts embedded. One run of `gs` for all three, as a child with an argument
// vector (no shell), -dSAFER, in a time limit.
#pragma once

#include <chrono>
#include <string>

namespace quillet_host::detail {

struct GhostscriptPass {
  bool pdfa = false;
  bool grayscale = false;
  bool embedStandardFonts = false;
};

// The name of the step for messages: the parts asked for, as "pdfa+grayscale".
std::string GhostscriptStepName(const GhostscriptPass& pass);

// Writes `in` again as `out` through Ghostscript; a PDF/A's definitions are written to
// `definitionsPath` first. False with `error` set.
bool RunGhostscript(const std::string& in, const std::string& out,
                    const std::string& definitionsPath, const GhostscriptPass& pass,
                    std::chrono::milliseconds limit, std::string& error);

}  // namespace quillet_host::detail
