// ModuleHints: what quillet-convert adds in plain words after the module's own console lines.
// The module's lines are its protocol and are shown as they are; a hint follows the lines whose
// words come from another system's vocabulary or leave out what a user needs next.
#pragma once

#include <string>
#include <vector>

namespace quillet_host::convert {

struct HintContext {
  std::string modulePath;          // the module program that ran (its installer lies beside it)
  bool serverUnreachable = false;  // the print server did not answer the tool's own check
  std::string server;              // the print server asked
  bool elevationDeclined = false;  // the module said root's rights were refused (LinesToShow)
};

// A module console line and the hint for it ("" when it needs none).
struct ShownLine {
  std::string line;
  std::string hint;
};

// The lines of a run a user should see: the module's warnings and its advice on what to install
// always, its errors when the run failed, each with its hint.
std::vector<ShownLine> LinesToShow(const std::vector<std::string>& console, bool failed,
                                   const HintContext& context);

}  // namespace quillet_host::convert
