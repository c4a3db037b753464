/*
 * Lays the options over the configuration's values and turns inputs and -o into a list of
 * documents. ApplyOptions must run first, since PlanDocuments and PlanMerge ask NeedsInput about
 * the method it settles. Both planners make input paths absolute, check them, and append to
 * plan.documents in the order given. A returned Problem can leave the plan half filled, so the
 * plan is usable only after every step has returned nothing.
 */
#include "convert_plan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <unistd.h>

#include "page_options.h"
#include "system_paper.h"

namespace quillet_host::convert {

namespace {

namespace fs = std::filesystem;
using quillet_host::ConversionRequest;
using quillet_host::PrintingMethod;

// The number must take up the whole text: "80%" stops at the '%' and is refused, as are "", "+5"
// and a value too large for int. Both bounds are included.
std::optional<int> WholeNumber(const std::string& text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// Whether a method prints the input file itself (and so needs one).
bool NeedsInput(std::optional<PrintingMethod> method) {
  // An unset method counts as needing input, because MethodForType only ever picks batch or
  // launch.
  return !method || *method == PrintingMethod::BatchConvert ||
         *method == PrintingMethod::LaunchProcessToPrint;
}

// The PDF named after `input` inside `folder`.
std::string OutputInFolder(const std::string& folder, const std::string& input) {
  // stem() drops the last extension only: "/in/report.tar.gz" in folder "/out" becomes
  // "/out/report.tar.pdf".
  return (fs::path(folder) / fs::path(input).stem()).string() + ".pdf";
}

// Where the PDF of one input goes when -o names no file: beside it, and for standard input to
// standard output, unless that is a terminal.
std::optional<Problem> DefaultOutput(const std::string& input, std::string& output) {
  if (input == kStdio && ::isatty(1) == 1) {
    return Problem{
        "the document comes from standard input and standard output is a terminal: redirect "
        "it (> FILE.pdf) or name the PDF with -o FILE.pdf"};
  }
  if (input == kStdio) {
    output = kStdio;
    return std::nullopt;
  }
  // An empty input is the run that follows another program's job; it has no name to derive a PDF
  // from.
  if (input.empty())
    return Usage("no input file to name the PDF after: name it with -o FILE.pdf or -o -");
  output = OutputInFolder(fs::path(input).parent_path().string(), input);
  return std::nullopt;
}

}  // namespace

// Each option overwrites its setting only when it was given, so the configuration's value stays
// otherwise. The first bad option ends the work.
std::optional<Problem> ApplyOptions(const Given& g, ConvertPlan& plan) {
  static const std::map<std::string, PrintingMethod> kMethods = {
      {"batch", PrintingMethod::BatchConvert},
      {"launch", PrintingMethod::LaunchProcessToPrint},
      {"external", PrintingMethod::ExternalProcessToPrint},
      {"none", PrintingMethod::None}};
  ConversionRequest& r = plan.settings;
  if (g.Has("--printer")) {
    if (g.printer.empty())
      return Usage("--printer: the printer name is empty");
    r.printerName = g.printer;
  }
  // Checked outside the --printer branch, so it covers whichever name ends up in the request.
  if (auto problem = CheckRecordText(r.printerName, "the printer name"))
    return problem;
  if (g.Has("--method") && g.method == "auto") {
    plan.method.reset();  // by each document's type, also over a configuration's method
  } else if (g.Has("--method")) {
    const auto method = kMethods.find(g.method);
    if (method == kMethods.end()) {
      return Usage("--method: '" + g.method +
                   "' is not a method (auto, batch, launch, external or none)");
    }
    plan.method = method->second;
  }
  if (g.Has("--paper")) {
    const auto paper = ParsePaper(g.paper);
    // A bare size gets its own message with the units filled in: "8.5x11" is answered with
    // "8.5x11in or 8.5x11mm".
    if (!paper && IsSizeWithoutUnit(g.paper)) {
      return Usage("--paper: the page size '" + g.paper +
                   "' has no unit: add mm, cm, in or pt, such as " + g.paper + "in or " + g.paper +
                   "mm");
    }
    if (!paper) {
      return Usage("--paper: cannot read the page size '" + g.paper + "' (a name: " + PaperNames() +
                   "; or WIDTHxHEIGHT in mm, cm, in or pt, such as 8.5x11in)");
    }
    r.pageWidthMmBy10 = paper->widthMmBy10;
    r.pageHeightMmBy10 = paper->heightMmBy10;
  }
  // Both sizes must be 0 for the machine's paper to step in; one nonzero size from the
  // configuration keeps it out. If the system names no paper either, both stay 0.
  if (!g.Has("--paper") && r.pageWidthMmBy10 == 0 && r.pageHeightMmBy10 == 0) {
    // Neither the command line nor the configuration chose: the machine's paper.
    if (auto system = SystemPaperSize()) {
      r.pageWidthMmBy10 = system->size.widthMmBy10;
      r.pageHeightMmBy10 = system->size.heightMmBy10;
      plan.paperNote = "paper " + system->name + " from " + system->source;
    }
  }
  if (g.Has("--orientation")) {
    if (g.orientation != "portrait" && g.orientation != "landscape")
      return Usage("--orientation: '" + g.orientation + "' is neither portrait nor landscape");
    r.orientation = g.orientation == "portrait" ? quillet_host::Orientation::Portrait
                                                : quillet_host::Orientation::Landscape;
  }
  if (g.Has("--margins")) {
    const auto margins = ParseMargins(g.margins);
    if (!margins) {
      return Usage("--margins: cannot read the margins '" + g.margins +
                   "' (H,V or one value for both, in mm unless cm, in or pt follows, at most "
                   "3276.7mm)");
    }
    r.marginHorizontalMmBy10 = margins->horizontalMmBy10;
    r.marginVerticalMmBy10 = margins->verticalMmBy10;
  }
  // Fit, percentage and grid share the one scale field, so the last branch taken here decides:
  // grid over percentage over fit, whatever their order on the command line. A percentage stored
  // earlier stays in its own field.
  if (g.fit)
    r.scale = quillet_host::ScaleOption::Fit;
  if (g.Has("--scale")) {
    const auto percent = WholeNumber(g.scale, 1, 100000);
    if (!percent)
      return Usage("--scale: '" + g.scale + "' is not a whole percentage from 1 to 100000");
    r.scale = quillet_host::ScaleOption::Percentage;
    r.scalePercentage = *percent;
  }
  if (g.Has("--grid")) {
    const auto grid = ParseGrid(g.grid);
    if (!grid)
      return Usage("--grid: cannot read the grid '" + g.grid + "' (ROWSxCOLS, such as 2x2)");
    r.scale = quillet_host::ScaleOption::Grid;
    r.scaleRows = grid->rows;
    r.scaleColumns = grid->columns;
  }
  if (g.Has("--jobs")) {
    const auto jobs = WholeNumber(g.jobs, 1, 256);
    if (!jobs)
      return Usage("--jobs: '" + g.jobs + "' is not a whole number from 1 to 256");
    plan.jobs = *jobs;
  }
  if (g.Has("--timeout")) {
    const char* begin = g.timeout.c_str();
    char* end = nullptr;
    const double seconds = std::strtod(begin, &end);
    // strtod stops at the first character it cannot use, so "10s" leaves end at the 's' and is
    // refused, while "1.5" passes. isfinite is needed for "nan", which would slip through both
    // comparisons. The upper bound is 604800 seconds, seven days.
    if (g.timeout.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400 * 7) {
      return Usage("--timeout: '" + g.timeout + "' is not a number of seconds above 0");
    }
    plan.timeoutSeconds = seconds;
  }
  return std::nullopt;
}

std::optional<Problem> PlanDocuments(const Given& g, const ConversionRequest& fromConfig,
                                     ConvertPlan& plan) {
  std::vector<std::string> inputs = g.inputs;
  // The configuration's input counts only when the command line names none; the two are never
  // joined.
  if (inputs.empty() && !fromConfig.inputFile.empty())
    inputs.push_back(fromConfig.inputFile);
  // Only an INPUT typed on the command line is refused. One from the configuration is dropped by
  // the assign below.
  if (!NeedsInput(plan.method) && !inputs.empty() && !g.inputs.empty())
    return Usage("--method " + g.method + " prints no file itself: leave out INPUT");
  if (!NeedsInput(plan.method))
    inputs.assign(1, "");  // one run that follows the job another program prints
  // Comes after the assign above, so --install with external or none still follows a job instead
  // of becoming an install-only run.
  if (inputs.empty() && g.install && g.output.empty()) {
    plan.installOnly = true;  // the test page's run is planned by the caller
    return std::nullopt;
  }
  if (inputs.empty())
    return Usage("no input file given");
  std::size_t fromStdin = 0;
  // By reference, so that the absolute path replaces the one given and later steps see only that.
  for (std::string& input : inputs) {
    if (input == kStdio) {
      if (++fromStdin > 1)
        return Usage("standard input ('-') can be read only once");
      continue;
    }
    if (input.empty())
      continue;
    input = AbsolutePath(input);
    if (auto problem = CheckInput(input))
      return problem;
  }

  // Both choices are existing strings, so the reference binds to one of them without a copy. -o
  // wins over the configuration's file.
  const std::string& output = g.output.empty() ? fromConfig.outputFile : g.output;
  // A trailing '/' asks for a folder even when none is there, which CheckOutputFolder then judges;
  // without it the folder must already exist, or the name is taken as a file's.
  const bool toFolder = !output.empty() && output != kStdio &&
                        (output.back() == '/' || IsDirectory(AbsolutePath(output)));
  if (inputs.size() > 1 && output == kStdio)
    return Usage("-o -: standard output takes the PDF of one document only");
  if (inputs.size() > 1 && !output.empty() && !toFolder)
    return Problem{"the output folder '" + AbsolutePath(output) + "' does not exist"};
  if (toFolder) {
    if (auto problem = CheckOutputFolder(AbsolutePath(output)))
      return problem;
  }

  // Catches inputs that differ only in extension: "/a/x.doc" and "/a/x.txt" both lead to
  // "/a/x.pdf", and the second PDF would replace the first.
  std::set<std::string> seen;
  for (const std::string& input : inputs) {
    std::string pdf;
    if (output == kStdio) {
      pdf = kStdio;
    } else if (toFolder) {
      if (input == kStdio)
        return Usage(
            "the document comes from standard input: name the PDF with -o FILE.pdf or -o -");
      // With an empty input DefaultOutput returns its usage problem, so this ends the planning
      // with that message.
      if (input.empty())
        return DefaultOutput(input, pdf);
      pdf = OutputInFolder(AbsolutePath(output), input);
    } else if (!output.empty()) {
      pdf = AbsolutePath(output);
    } else if (auto problem = DefaultOutput(input, pdf)) {
      return problem;
    }
    // Several inputs with '-o -' were refused above, so this is reached when '-' stands among
    // several inputs and no output was named.
    if (pdf == kStdio && inputs.size() > 1) {
      return Usage(
          "the PDF of standard input would go to standard output, which takes one document only: "
          "name it with -o");
    }
    if (pdf != kStdio) {
      if (!seen.insert(pdf).second)
        return Problem{"two inputs would both be written to '" + pdf + "'"};
      if (auto problem = CheckOutputFile(pdf, input))
        return problem;
    }
    plan.documents.push_back({input, pdf});
  }
  return std::nullopt;
}

// Takes its inputs and output from the command line alone; paths in the configuration are not
// consulted.
std::optional<Problem> PlanMerge(const Given& g, ConvertPlan& plan) {
  if (!NeedsInput(plan.method))
    return Usage("--merge: --method " + g.method + " prints no file itself");
  if (g.inputs.empty())
    return Usage("no input file given");
  if (g.output.empty())
    return Usage("--merge: name the merged PDF with -o FILE.pdf or -o -");
  const bool toStdout = g.output == kStdio;
  const std::string output = toStdout ? g.output : AbsolutePath(g.output);
  // The slash is looked for in the text as given, since AbsolutePath removes it. back() needs the
  // test for an empty output above.
  if (!toStdout && (g.output.back() == '/' || IsDirectory(output)))
    return Usage("--merge: -o names a folder; name the one merged PDF instead");
  std::size_t fromStdin = 0;
  // A copy, because the given arguments are const. The same file may be listed twice and is then
  // merged twice.
  for (std::string input : g.inputs) {
    if (input == kStdio) {
      if (++fromStdin > 1)
        return Usage("standard input ('-') can be read only once");
    } else {
      input = AbsolutePath(input);
      if (auto problem = CheckInput(input))
        return problem;
    }
    // The one output is compared with each input in turn, so that the merged PDF cannot replace
    // any of its own sources.
    if (!toStdout) {
      if (auto problem = CheckOutputFile(output, input))
        return problem;
    }
    plan.documents.push_back({input, ""});
  }
  plan.merge = true;
  plan.mergeOutput = output;
  return std::nullopt;
}

}  // namespace quillet_host::convert
