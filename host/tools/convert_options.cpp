/*
 * Builds the whole ParsedCommandLine in layers: the configuration's request is the base, the
 * options overwrite it, and the documents are planned last because that depends on the method
 * chosen by then. Each step returns an optional Problem, and the first one ends the parse through
 * Failed. MethodForType stands apart from this and serves documents for which the plan's method
 * stays unset.
 */
#include "convert_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "after_print_options.h"
#include "common/posix/content_type.h"
#include "convert_arguments.h"
#include "convert_checks.h"
#include "convert_config.h"
#include "convert_plan.h"
#include "protocol/office_suite.h"

namespace quillet_host::convert {

namespace {

using quillet_common::posix::ContentType;
using quillet_common::posix::ContentTypeOfFile;
using quillet_common::posix::PrintsAsText;
using quillet_host::PrintingMethod;
using quillet_protocol::OfficeTypeByExtension;
using quillet_protocol::OfficeTypeByMimeType;

// Takes the result by value and hands it back, so the json flag set at the start survives into the
// error.
ParsedCommandLine Failed(ParsedCommandLine parsed, const Problem& problem) {
  parsed.kind = ParsedCommandLine::Kind::Error;
  parsed.text = problem.text;
  parsed.usage = problem.usage;
  return parsed;
}

}  // namespace

PrintingMethod MethodForType(const std::string& path) {
  static const std::set<std::string> kPrinterTypes = {
      ".pdf", ".ps",  ".eps", ".png", ".jpg", ".jpeg", ".gif",  ".tif", ".tiff",
      ".bmp", ".pnm", ".ppm", ".pgm", ".pbm", ".txt",  ".text", ".log"};
  std::string extension = std::filesystem::path(path).extension().string();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be. "/tmp/Scan.PDF" gives ".pdf" and so batch.
  for (char& c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kPrinterTypes.contains(extension))
    return PrintingMethod::BatchConvert;
  // The office table is asked without the dot, and before the content, so a known office extension
  // means launch whatever the file holds.
  if (!extension.empty() && OfficeTypeByExtension(extension.substr(1)) != nullptr)
    return PrintingMethod::LaunchProcessToPrint;
  const ContentType content = ContentTypeOfFile(path);
  return PrintsAsText(content) && OfficeTypeByMimeType(content.mimeType) == nullptr
             ? PrintingMethod::BatchConvert
             : PrintingMethod::LaunchProcessToPrint;
}

// The arguments, then the configuration file under them, then the options over it, the module,
// and the documents.
ParsedCommandLine ParseCommandLine(int argc, char** argv) {
  ParsedCommandLine parsed;
  // Looked up before the real reading, so that even misused arguments can be reported as JSON.
  parsed.json = JsonAsked(argc, argv);
  ReadArguments read = ReadCommandLine(argc, argv);
  switch (read.kind) {
    case ReadArguments::Kind::Help:
    case ReadArguments::Kind::Version:
      parsed.kind = ParsedCommandLine::Kind::Print;
      parsed.text = std::move(read.text);
      return parsed;
    case ReadArguments::Kind::Misused:
      return Failed(std::move(parsed), Usage(std::move(read.text)));
    case ReadArguments::Kind::Read:
      break;
  }
  const Given& g = read.given;

  ConvertPlan& plan = parsed.plan;
  FromConfig fromConfig;
  if (!g.config.empty()) {
    if (auto problem = LoadConfig(AbsolutePath(g.config), fromConfig))
      return Failed(std::move(parsed), *problem);
    // The file's method, or the record's own default when it names none, as for the module.
    plan.method = fromConfig.request.method;
  }
  // Without --config this is a default ConversionRequest, and plan.method stays unset so that each
  // document's type decides.
  plan.settings = fromConfig.request;
  if (auto problem = ApplyOptions(g, plan))
    return Failed(std::move(parsed), *problem);
  if (auto problem = ApplyAfterPrintOptions(g, plan.settings))
    return Failed(std::move(parsed), *problem);
  if (!g.module.empty()) {
    struct stat info {};
    // Only a name with a '/' is checked as a path; a bare name is passed on as given. stat follows
    // links, so a link to a runnable regular file is accepted.
    if (g.module.find('/') != std::string::npos &&
        (::stat(g.module.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
         ::access(g.module.c_str(), X_OK) != 0)) {
      return Failed(std::move(parsed),
                    Problem{"the module program '" + g.module + "' is not a runnable file"});
    }
    plan.modulePath = g.module;
  }
  if (auto problem = g.merge ? PlanMerge(g, plan) : PlanDocuments(g, fromConfig.request, plan))
    return Failed(std::move(parsed), *problem);
  // Each document carries its own paths, so the configuration's must not linger in the shared
  // settings. PlanDocuments has already taken what it needs from fromConfig.
  plan.settings.inputFile.clear();
  plan.settings.outputFile.clear();
  plan.settings.outputInMemory = false;
  plan.json = g.json;
  plan.install = g.install;
  // Quiet wins when both flags are set.
  plan.verbosity = g.quiet ? Verbosity::Quiet : g.verbose ? Verbosity::Verbose : Verbosity::Normal;
  parsed.kind = ParsedCommandLine::Kind::Run;
  return parsed;
}

}  // namespace quillet_host::convert
