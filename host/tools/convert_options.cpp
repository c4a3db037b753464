#include "convert_options.h"

#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "common/text_conversion.h"
#include "page_options.h"
#include "protocol/config_json.h"
#include "protocol/module_settings.h"

namespace quillet_convert {

namespace {

namespace fs = std::filesystem;
using quillet::host::ConversionRequest;

// A failed check: the one line that tells the problem.
struct Problem {
  std::string text;
};

// The absolute form of a path given on the command line.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The request as a configuration file sets it, applied with the module's own reader.
std::optional<Problem> LoadConfig(const std::string& path, ConversionRequest& request) {
  std::ifstream file(path, std::ios::binary);
  if (!file || IsDirectory(path))
    return Problem{"cannot read the configuration file '" + path + "'"};
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject())
    return Problem{"the configuration file '" + path + "' is not a JSON object"};
  quillet_impl::ModuleSettings settings = quillet_impl::DefaultModuleSettings();
  quillet_impl::ApplyConfigJson(settings, text);
  const auto utf8 = [](const char16_t(&field)[quillet_impl::SETTINGS_STRING_UNITS]) {
    return quillet_impl::WideToUtf8(quillet_impl::FieldText(field));
  };
  request.inputFile = utf8(settings.inputFile);
  request.outputFile = utf8(settings.outputFile);
  request.printerName = utf8(settings.printerName);
  request.method = static_cast<quillet::host::PrintingMethod>(settings.printingMethod);
  request.outputInMemory = settings.getOutputPdfInmemory != 0;
  request.embedStandardFonts = settings.embedStandardFonts != 0;
  request.convertHyperlinks = settings.convertHyperlinks != 0;
  request.colorsToGrayscale = settings.colorsToGrayscale != 0;
  request.pageWidthMmBy10 = settings.pageWidthMmby10;
  request.pageHeightMmBy10 = settings.pageHeightMmby10;
  request.marginHorizontalMmBy10 = settings.pageMarginHorizontalMmby10;
  request.marginVerticalMmBy10 = settings.pageMarginVerticalMmby10;
  request.orientation = static_cast<quillet::host::Orientation>(settings.pageOrientation);
  request.scale = static_cast<quillet::host::ScaleOption>(settings.scaleOption);
  request.scalePercentage = settings.scalePercentage;
  request.scaleRows = settings.scaleRows;
  request.scaleColumns = settings.scaleColumns;
  return std::nullopt;
}

// A text the module's record cannot hold whole would name another file or printer.
std::optional<Problem> CheckLength(const std::string& text, const char* what) {
  if (quillet_impl::Utf8ToWide(text).size() >= quillet_impl::SETTINGS_STRING_UNITS) {
    return Problem{std::string("the ") + what + " '" + text + "' is longer than " +
                   std::to_string(quillet_impl::SETTINGS_STRING_UNITS - 1) + " characters"};
  }
  return std::nullopt;
}

// An input must be a readable regular file.
std::optional<Problem> CheckInput(const std::string& path) {
  if (auto problem = CheckLength(path, "input path"))
    return problem;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return Problem{"the input file '" + path + "' does not exist"};
  if (!S_ISREG(info.st_mode))
    return Problem{"the input '" + path + "' is not a regular file"};
  if (::access(path.c_str(), R_OK) != 0)
    return Problem{"cannot read the input file '" + path + "'"};
  return std::nullopt;
}

// Whether a file can be made in `folder`: tried for real, since permission bits do not tell
// for root or on a read-only file system. The probe file is removed at once.
bool CanCreateIn(const std::string& folder) {
  std::string probe = folder + "/.quillet-convert-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0)
    return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// The folder must exist and take new files.
std::optional<Problem> CheckOutputFolder(const std::string& folder) {
  if (!IsDirectory(folder))
    return Problem{"the output folder '" + folder + "' does not exist"};
  if (!CanCreateIn(folder))
    return Problem{"cannot write to the output folder '" + folder + "'"};
  return std::nullopt;
}

// An output file must be writable where it is, and must not be its own input.
std::optional<Problem> CheckOutputFile(const std::string& output, const std::string& input) {
  if (auto problem = CheckLength(output, "output path"))
    return problem;
  const std::string folder = fs::path(output).parent_path().string();
  if (auto problem = CheckOutputFolder(folder.empty() ? "/" : folder))
    return problem;
  struct stat info {};
  if (::stat(output.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      return Problem{"the output '" + output + "' is not a regular file"};
    if (::access(output.c_str(), W_OK) != 0)
      return Problem{"cannot write the output file '" + output + "'"};
    std::error_code ec;
    if (!input.empty() && fs::equivalent(input, output, ec))
      return Problem{"the output file '" + output + "' is the input file"};
  }
  return std::nullopt;
}

// The PDF named after `input` inside `folder`.
std::string OutputInFolder(const std::string& folder, const std::string& input) {
  return (fs::path(folder) / fs::path(input).stem()).string() + ".pdf";
}

// The option values as given; the members that are unset were not given.
struct Given {
  std::vector<std::string> inputs;
  std::string output, printer, method, paper, orientation, margins, grid, config, module;
  int scale = 0;
  int jobs = 1;
  bool fit = false, inMemory = false, json = false;
  bool embedFonts = false, hyperlinks = false, grayscale = false;
};

// Applies the page and method options over the configuration's values.
std::optional<Problem> ApplyOptions(const Given& g, const CLI::App& app, ConversionRequest& r) {
  static const std::map<std::string, quillet::host::PrintingMethod> kMethods = {
      {"batch", quillet::host::PrintingMethod::BatchConvert},
      {"launch", quillet::host::PrintingMethod::LaunchProcessToPrint},
      {"external", quillet::host::PrintingMethod::ExternalProcessToPrint},
      {"none", quillet::host::PrintingMethod::None}};
  const auto given = [&](const char* name) { return app.count(name) > 0; };
  if (given("--printer"))
    r.printerName = g.printer;
  if (auto problem = CheckLength(r.printerName, "printer name"))
    return problem;
  if (given("--method"))
    r.method = kMethods.at(g.method);
  if (given("--paper")) {
    const auto paper = ParsePaper(g.paper);
    if (!paper) {
      return Problem{"cannot read the page size '" + g.paper +
                     "' (use A4, Letter or WIDTHxHEIGHTmm, such as 210x297mm)"};
    }
    r.pageWidthMmBy10 = paper->widthMmBy10;
    r.pageHeightMmBy10 = paper->heightMmBy10;
  }
  if (given("--orientation")) {
    r.orientation = g.orientation == "portrait" ? quillet::host::Orientation::Portrait
                                                : quillet::host::Orientation::Landscape;
  }
  if (given("--margins")) {
    const auto margins = ParseMargins(g.margins);
    if (!margins) {
      return Problem{"cannot read the margins '" + g.margins +
                     "' (use H,V or one value, in millimetres, at most 3276.7)"};
    }
    r.marginHorizontalMmBy10 = margins->horizontalMmBy10;
    r.marginVerticalMmBy10 = margins->verticalMmBy10;
  }
  if (g.fit)
    r.scale = quillet::host::ScaleOption::Fit;
  if (given("--scale")) {
    r.scale = quillet::host::ScaleOption::Percentage;
    r.scalePercentage = g.scale;
  }
  if (given("--grid")) {
    const auto grid = ParseGrid(g.grid);
    if (!grid)
      return Problem{"cannot read the grid '" + g.grid + "' (use ROWSxCOLS, such as 2x2)"};
    r.scale = quillet::host::ScaleOption::Grid;
    r.scaleRows = grid->rows;
    r.scaleColumns = grid->columns;
  }
  if (g.inMemory)
    r.outputInMemory = true;
  if (g.embedFonts)
    r.embedStandardFonts = true;
  if (g.hyperlinks)
    r.convertHyperlinks = true;
  if (g.grayscale)
    r.colorsToGrayscale = true;
  return std::nullopt;
}

// Works out the documents: inputs, and where each PDF goes.
std::optional<Problem> PlanDocuments(const Given& g, const ConversionRequest& fromConfig,
                                     ConvertPlan& plan) {
  std::vector<std::string> inputs = g.inputs;
  if (inputs.empty() && !fromConfig.inputFile.empty())
    inputs.push_back(fromConfig.inputFile);
  const bool needsInput =
      plan.settings.method == quillet::host::PrintingMethod::BatchConvert ||
      plan.settings.method == quillet::host::PrintingMethod::LaunchProcessToPrint;
  if (inputs.empty() && needsInput)
    return Problem{"no input file given"};
  if (inputs.empty())
    inputs.emplace_back();  // one run that follows the jobs others print
  for (std::string& input : inputs) {
    if (input.empty())
      continue;
    input = AbsolutePath(input);
    if (auto problem = CheckInput(input))
      return problem;
  }

  const bool inMemory = plan.settings.outputInMemory;
  std::string output = g.output.empty() ? fromConfig.outputFile : g.output;
  if (inputs.size() > 1) {
    if (g.output.empty() && !inMemory)
      return Problem{"with several inputs, -o must name an output folder"};
    if (!g.output.empty()) {
      output = AbsolutePath(g.output);
      if (auto problem = CheckOutputFolder(output))
        return problem;
    }
    std::set<std::string> seen;
    for (const std::string& input : inputs) {
      const std::string pdf = output.empty() ? "" : OutputInFolder(output, input);
      if (!pdf.empty()) {
        if (!seen.insert(pdf).second)
          return Problem{"two inputs would both be written to '" + pdf + "'"};
        if (auto problem = CheckOutputFile(pdf, input))
          return problem;
      }
      plan.documents.push_back({input, pdf});
    }
    return std::nullopt;
  }
  if (output.empty() && !inMemory)
    return Problem{"no output file given (-o OUTPUT.pdf)"};
  if (!output.empty()) {
    output = AbsolutePath(output);
    if (IsDirectory(output)) {
      if (inputs[0].empty())
        return Problem{"the output '" + output + "' is a folder; name the PDF file"};
      if (auto problem = CheckOutputFolder(output))
        return problem;
      output = OutputInFolder(output, inputs[0]);
    }
    if (auto problem = CheckOutputFile(output, inputs[0]))
      return problem;
  }
  plan.documents.push_back({inputs[0], output});
  return std::nullopt;
}

// One line: CLI11's messages may hold line ends.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r')
      c = ' ';
  }
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
  ParsedCommandLine parsed;
  Given g;
  CLI::App app{"Converts documents to PDF through the Quillet module.", "quillet-convert"};
  app.set_version_flag("--version", std::string("quillet-convert ") + QUILLET_HOST_VERSION);
  app.add_option("INPUT", g.inputs, "document(s) to convert");
  app.add_option("-o,--output", g.output,
                 "the PDF to write; with several inputs, the folder for their PDFs");
  app.add_option("--printer", g.printer, "name of the PDF printer to print to");
  app.add_option("--method", g.method, "printing method (default: launch)")
      ->check(CLI::IsMember({"batch", "launch", "external", "none"}));
  app.add_option("--paper", g.paper, "paper size: A4, Letter or WIDTHxHEIGHTmm");
  app.add_option("--orientation", g.orientation, "portrait or landscape")
      ->check(CLI::IsMember({"portrait", "landscape"}));
  app.add_option("--margins", g.margins, "margins in mm: H,V or one value for both");
  auto* fit = app.add_flag("--fit", g.fit, "scale each page to fit the paper");
  auto* scale = app.add_option("--scale", g.scale, "scale pages to PCT percent")
                    ->check(CLI::Range(1, 100000));
  auto* grid = app.add_option("--grid", g.grid, "print ROWSxCOLS pages on each sheet");
  fit->excludes(scale)->excludes(grid);
  scale->excludes(grid);
  app.add_flag("--in-memory", g.inMemory, "have the PDF handed over in memory, not written");
  app.add_flag("--embed-standard-fonts", g.embedFonts, "embed the standard fonts");
  app.add_flag("--convert-hyperlinks", g.hyperlinks, "keep hyperlinks as links");
  app.add_flag("--colors-to-grayscale", g.grayscale, "print in shades of grey");
  app.add_option("--config", g.config, "start from this JSON configuration file");
  app.add_option("--module", g.module, "the QuilletModule program to run");
  app.add_flag("--json", g.json, "print one JSON result object at the end");
  app.add_option("-j,--jobs", g.jobs, "convert up to N documents at once")
      ->check(CLI::Range(1, 256));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.kind = ParsedCommandLine::Kind::Print;
    parsed.text = app.help();
    return parsed;
  } catch (const CLI::CallForVersion& e) {
    parsed.kind = ParsedCommandLine::Kind::Print;
    parsed.text = std::string(e.what()) + "\n";
    return parsed;
  } catch (const CLI::ParseError& e) {
    parsed.text = OneLine(e.what());
    return parsed;
  }

  ConvertPlan& plan = parsed.plan;
  ConversionRequest fromConfig;
  if (!g.config.empty()) {
    if (auto problem = LoadConfig(AbsolutePath(g.config), fromConfig)) {
      parsed.text = problem->text;
      return parsed;
    }
  }
  plan.settings = fromConfig;
  if (auto problem = ApplyOptions(g, app, plan.settings)) {
    parsed.text = problem->text;
    return parsed;
  }
  if (!g.module.empty()) {
    struct stat info {};
    if (g.module.find('/') != std::string::npos &&
        (::stat(g.module.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
         ::access(g.module.c_str(), X_OK) != 0)) {
      parsed.text = "the module program '" + g.module + "' is not a runnable file";
      return parsed;
    }
    plan.modulePath = g.module;
  }
  if (auto problem = PlanDocuments(g, fromConfig, plan)) {
    parsed.text = problem->text;
    return parsed;
  }
  plan.settings.inputFile.clear();
  plan.settings.outputFile.clear();
  plan.jobs = g.jobs;
  plan.json = g.json;
  parsed.kind = ParsedCommandLine::Kind::Run;
  return parsed;
}

}  // namespace quillet_convert
