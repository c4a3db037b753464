// quillet-convert's options as CLI11 reads them: each option's text as given, and which options
// were given at all. The checks and the plan (convert_plan.h) read the texts themselves, so that
// their messages name the option and the value.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace quillet_host::convert {

struct Given {
  std::vector<std::string> inputs;
  std::string output, printer, method, paper, orientation, margins, scale, grid, config, module;
  std::string jobs, timeout;
  bool fit = false, json = false, install = false, quiet = false, verbose = false;
  // The steps after the print.
  std::string title, author, subject, keywords, permissions, pages;
  std::string userPassword, ownerPassword, userPasswordFile, ownerPasswordFile;
  std::string userPasswordEnv, ownerPasswordEnv;
  bool linearize = false, merge = false, pdfa = false, grayscale = false;
  bool embedStandardFonts = false, convertHyperlinks = false;
  std::set<std::string> named;  // the long names ("--paper") of the options given

  bool Has(const std::string& option) const { return named.contains(option); }
};

// What reading the arguments came to.
struct ReadArguments {
  enum class Kind { Read, Help, Version, Misused } kind = Kind::Misused;
  Given given;
  std::string text;  // Help and Version: the text to print; Misused: CLI11's message, one line
};

// Reads the arguments (argv[0] first).
ReadArguments ReadCommandLine(int argc, char** argv);

// Whether --json is among the arguments before a "--" (also when they cannot be read).
bool JsonAsked(int argc, char** argv);

}  // namespace quillet_host::convert
