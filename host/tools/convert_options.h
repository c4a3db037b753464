// The command line of quillet-convert: its options read into a plan of conversions, with every
// check of the input made before anything runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillet/host.h"

namespace quillet_host::convert {

// The name that stands for standard input (as INPUT) and standard output (as -o).
inline constexpr const char* kStdio = "-";

// One document to convert.
struct Document {
  std::string input;   // absolute path; "-" for standard input; empty when following jobs
  std::string output;  // absolute path of the PDF, or "-" for standard output
};

enum class Verbosity { Quiet, Normal, Verbose };

struct ConvertPlan {
  quillet_host::ConversionRequest settings;  // everything but the two paths and the method
  // The method the user or the configuration chose; unset: by each document's type.
  std::optional<quillet_host::PrintingMethod> method;
  std::vector<Document> documents;
  // --merge: every document's PDF goes into the one at `mergeOutput` (a path, or "-"); the
  // documents' own outputs are then empty.
  bool merge = false;
  std::string mergeOutput;
  int jobs = 1;
  bool json = false;
  bool install = false;  // a missing printer may be installed
  // --install alone: the printer is installed when missing and checked with a test page, and
  // nothing is converted (`documents` holds that page's run).
  bool installOnly = false;
  double timeoutSeconds = 0;  // 0: no limit
  Verbosity verbosity = Verbosity::Normal;
  std::string modulePath;
  std::string paperNote;  // where the paper came from, when the machine chose it
};

struct ParsedCommandLine {
  enum class Kind { Run, Print, Error } kind = Kind::Error;
  ConvertPlan plan;    // for Run
  std::string text;    // for Print: help or version text; for Error: the problem, one line
  bool usage = false;  // Error: a misused option, which the help explains
  bool json = false;   // Error: --json was among the arguments
};

// Reads the arguments (argv[0] first) and checks inputs, outputs and the module.
ParsedCommandLine ParseCommandLine(int argc, char** argv);

// The method for a document of that path when none was chosen: the printer converts PDF,
// PostScript, images and text of any kind itself (batch: by the extension, or for a name that
// says nothing else, by content that is text and no office document); anything else goes
// through the application that prints its type (launch).
quillet_host::PrintingMethod MethodForType(const std::string& path);

}  // namespace quillet_host::convert
