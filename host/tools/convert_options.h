// The command line of quillet-convert: its options read into a plan of conversions, with every
// check of the input made before anything runs.
#pragma once

#include <string>
#include <vector>

#include "quillet/host.h"

namespace quillet_convert {

// One document to convert; paths are absolute.
struct Document {
  std::string input;
  std::string output;  // empty for in-memory output without a file
};

struct ConvertPlan {
  quillet::host::ConversionRequest settings;  // everything but the two paths
  std::vector<Document> documents;
  int jobs = 1;
  bool json = false;
  std::string modulePath;
};

struct ParsedCommandLine {
  enum class Kind { Run, Print, Error } kind = Kind::Error;
  ConvertPlan plan;  // for Run
  std::string text;  // for Print: help or version text; for Error: the problem, one line
};

// Reads the arguments (argv[0] first) and checks inputs, outputs and the module.
ParsedCommandLine ParseCommandLine(int argc, char** argv);

}  // namespace quillet_convert
