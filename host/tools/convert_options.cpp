#include "convert_options.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string_view>

#include "common/text_conversion.h"
#include "page_options.h"
#include "protocol/config_json.h"
#include "protocol/module_settings.h"

namespace quillet_host::convert {

namespace {

namespace fs = std::filesystem;
using quillet_host::ConversionRequest;
using quillet_host::PrintingMethod;

// A failed check: the one line that tells the problem; `usage` when an option was misused.
struct Problem {
  std::string text;
  bool usage = false;
};

Problem Usage(std::string text) {
  return Problem{std::move(text), true};
}

constexpr const char* kHelpText = R"(
How the document is printed (--method):
  auto      the default: batch for the types the PDF printer converts itself (PDF,
            PostScript, images, plain text), launch for any other type
  batch     the PDF printer converts the input file itself
  launch    the application that prints the file's type (an office suite for office
            documents) prints it to the PDF printer
  external  prints nothing: waits for a job that another program prints to the
            printer's queue (e.g. lp -d QUEUE file) and writes its PDF
  none      the same as external
  With external and none, INPUT is left out and -o names the PDF.

Input and output:
  INPUT '-' reads the document from standard input; '-o -' writes the PDF to standard
  output (all messages go to standard error). Without -o the PDF is INPUT's name with
  .pdf, beside it; '-o DIR/' puts it into DIR.

Printer:
  The printer is a CUPS queue of the print server that CUPS_SERVER names. A printer
  that is not there yet is installed only with --install, or for the default printer.

Exit status: 0 every PDF was written, 1 a conversion failed, 2 bad arguments or input
(nothing was started), 128+N interrupted by signal N.
)";

// The absolute form of a path given on the command line, without a trailing '/'.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  std::string text = ec ? path : full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A text the module's record cannot hold whole would name another file or printer; a 0 inside
// would end it early. `what` names the text in the message.
std::optional<Problem> CheckRecordText(std::string_view text, const std::string& what) {
  if (text.find('\0') != std::string_view::npos)
    return Problem{what + " holds a NUL character"};
  // The record holds Unicode text: bytes that are not UTF-8 would reach the module as other
  // characters and name another file. The message shows them as U+FFFD.
  const std::string asUnicode = quillet_common::WideToUtf8(quillet_common::Utf8ToWide(text));
  if (asUnicode != text) {
    return Problem{what + " '" + asUnicode +
                   "' is not valid UTF-8; the module takes only names in UTF-8 (rename the file)"};
  }
  if (quillet_common::Utf8ToWide(text).size() >= quillet_protocol::SETTINGS_STRING_UNITS) {
    return Problem{what + " '" + std::string(text) + "' is longer than " +
                   std::to_string(quillet_protocol::SETTINGS_STRING_UNITS - 1) + " characters"};
  }
  return std::nullopt;
}

// The configuration file's texts are checked as they stand in the file, before the record's
// rules could cut them into other names.
std::optional<Problem> CheckConfigTexts(const rapidjson::Document& document,
                                        const std::string& path) {
  for (const char* key : {"input-file", "output-file", "printer-name"}) {
    const auto member = document.FindMember(key);
    if (member == document.MemberEnd() || !member->value.IsString())
      continue;
    const std::string_view text(member->value.GetString(), member->value.GetStringLength());
    if (auto problem = CheckRecordText(
            text, "the " + std::string(key) + " of the configuration '" + path + "'"))
      return problem;
  }
  const auto inMemory = document.FindMember("get-output-pdf-inmemory");
  if (inMemory != document.MemberEnd() && inMemory->value.IsTrue()) {
    return Problem{"the configuration '" + path +
                   "' asks for get-output-pdf-inmemory, which writes no file; use -o - for the "
                   "PDF on standard output"};
  }
  return std::nullopt;
}

// What a configuration file sets, applied with the module's own reader.
struct FromConfig {
  ConversionRequest request;
  bool methodSet = false;
};

std::optional<Problem> LoadConfig(const std::string& path, FromConfig& config) {
  std::ifstream file(path, std::ios::binary);
  if (!file || IsDirectory(path))
    return Problem{"cannot read the configuration file '" + path + "'"};
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject())
    return Problem{"the configuration file '" + path + "' is not a JSON object"};
  if (auto problem = CheckConfigTexts(document, path))
    return problem;
  const auto method = document.FindMember("printing-method");
  config.methodSet = method != document.MemberEnd() && method->value.IsInt();

  quillet_protocol::ModuleSettings settings = quillet_protocol::DefaultModuleSettings();
  quillet_protocol::ApplyConfigJson(settings, text);
  const auto utf8 = [](const char16_t(&field)[quillet_protocol::SETTINGS_STRING_UNITS]) {
    return quillet_common::WideToUtf8(quillet_protocol::FieldText(field));
  };
  ConversionRequest& request = config.request;
  request.inputFile = utf8(settings.inputFile);
  request.outputFile = utf8(settings.outputFile);
  request.printerName = utf8(settings.printerName);
  request.method = static_cast<PrintingMethod>(settings.printingMethod);
  request.embedStandardFonts = settings.embedStandardFonts != 0;
  request.convertHyperlinks = settings.convertHyperlinks != 0;
  request.colorsToGrayscale = settings.colorsToGrayscale != 0;
  request.pageWidthMmBy10 = settings.pageWidthMmby10;
  request.pageHeightMmBy10 = settings.pageHeightMmby10;
  request.marginHorizontalMmBy10 = settings.pageMarginHorizontalMmby10;
  request.marginVerticalMmBy10 = settings.pageMarginVerticalMmby10;
  request.orientation = static_cast<quillet_host::Orientation>(settings.pageOrientation);
  request.scale = static_cast<quillet_host::ScaleOption>(settings.scaleOption);
  request.scalePercentage = settings.scalePercentage;
  request.scaleRows = settings.scaleRows;
  request.scaleColumns = settings.scaleColumns;
  return std::nullopt;
}

// An input must be a readable regular file.
std::optional<Problem> CheckInput(const std::string& path) {
  if (auto problem = CheckRecordText(path, "the input path"))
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
// for root or on a read-only file system, and the way the printer's driver makes the PDF: an
// unnamed file, which goes with its descriptor and costs no name to add and remove; a named
// probe file, removed at once, only where the file system has no unnamed files.
bool CanCreateIn(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string probe = folder + "/.quillet-convert-XXXXXX";
    fd = ::mkstemp(probe.data());
    if (fd >= 0)
      ::unlink(probe.c_str());
  }
  if (fd < 0)
    return false;
  ::close(fd);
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
  if (auto problem = CheckRecordText(output, "the output path"))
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
    if (!input.empty() && input != kStdio && fs::equivalent(input, output, ec)) {
      return Problem{"the output file '" + output +
                     "' is the input file; name another one with -o"};
    }
  }
  return std::nullopt;
}

// The PDF named after `input` inside `folder`.
std::string OutputInFolder(const std::string& folder, const std::string& input) {
  return (fs::path(folder) / fs::path(input).stem()).string() + ".pdf";
}

// The option values as given, as text: the tool reads them itself to name option and value in
// its messages.
struct Given {
  std::vector<std::string> inputs;
  std::string output, printer, method, paper, orientation, margins, scale, grid, config, module;
  std::string jobs, timeout;
  bool fit = false, json = false, install = false, quiet = false, verbose = false;
};

std::optional<int> WholeNumber(const std::string& text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// Applies the page and method options over the configuration's values.
std::optional<Problem> ApplyOptions(const Given& g, const CLI::App& app, ConvertPlan& plan) {
  static const std::map<std::string, PrintingMethod> kMethods = {
      {"batch", PrintingMethod::BatchConvert},
      {"launch", PrintingMethod::LaunchProcessToPrint},
      {"external", PrintingMethod::ExternalProcessToPrint},
      {"none", PrintingMethod::None}};
  ConversionRequest& r = plan.settings;
  const auto given = [&](const char* name) { return app.count(name) > 0; };
  if (given("--printer")) {
    if (g.printer.empty())
      return Usage("--printer: the printer name is empty");
    r.printerName = g.printer;
  }
  if (auto problem = CheckRecordText(r.printerName, "the printer name"))
    return problem;
  if (given("--method") && g.method != "auto") {
    const auto method = kMethods.find(g.method);
    if (method == kMethods.end()) {
      return Usage("--method: '" + g.method +
                   "' is not a method (auto, batch, launch, external or none)");
    }
    plan.method = method->second;
  }
  if (given("--paper")) {
    const auto paper = ParsePaper(g.paper);
    if (!paper) {
      return Usage("--paper: cannot read the page size '" + g.paper + "' (a name: " + PaperNames() +
                   "; or WIDTHxHEIGHT in mm, cm, in or pt, such as 8.5x11in)");
    }
    r.pageWidthMmBy10 = paper->widthMmBy10;
    r.pageHeightMmBy10 = paper->heightMmBy10;
  }
  if (given("--orientation")) {
    if (g.orientation != "portrait" && g.orientation != "landscape")
      return Usage("--orientation: '" + g.orientation + "' is neither portrait nor landscape");
    r.orientation = g.orientation == "portrait" ? quillet_host::Orientation::Portrait
                                                : quillet_host::Orientation::Landscape;
  }
  if (given("--margins")) {
    const auto margins = ParseMargins(g.margins);
    if (!margins) {
      return Usage("--margins: cannot read the margins '" + g.margins +
                   "' (H,V or one value for both, in mm unless cm, in or pt follows, at most "
                   "3276.7mm)");
    }
    r.marginHorizontalMmBy10 = margins->horizontalMmBy10;
    r.marginVerticalMmBy10 = margins->verticalMmBy10;
  }
  if (g.fit)
    r.scale = quillet_host::ScaleOption::Fit;
  if (given("--scale")) {
    const auto percent = WholeNumber(g.scale, 1, 100000);
    if (!percent)
      return Usage("--scale: '" + g.scale + "' is not a whole percentage from 1 to 100000");
    r.scale = quillet_host::ScaleOption::Percentage;
    r.scalePercentage = *percent;
  }
  if (given("--grid")) {
    const auto grid = ParseGrid(g.grid);
    if (!grid)
      return Usage("--grid: cannot read the grid '" + g.grid + "' (ROWSxCOLS, such as 2x2)");
    r.scale = quillet_host::ScaleOption::Grid;
    r.scaleRows = grid->rows;
    r.scaleColumns = grid->columns;
  }
  if (given("--jobs")) {
    const auto jobs = WholeNumber(g.jobs, 1, 256);
    if (!jobs)
      return Usage("--jobs: '" + g.jobs + "' is not a whole number from 1 to 256");
    plan.jobs = *jobs;
  }
  if (given("--timeout")) {
    const char* begin = g.timeout.c_str();
    char* end = nullptr;
    const double seconds = std::strtod(begin, &end);
    if (g.timeout.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > 86400 * 7) {
      return Usage("--timeout: '" + g.timeout + "' is not a number of seconds above 0");
    }
    plan.timeoutSeconds = seconds;
  }
  return std::nullopt;
}

// Whether a method prints the input file itself (and so needs one).
bool NeedsInput(std::optional<PrintingMethod> method) {
  return !method || *method == PrintingMethod::BatchConvert ||
         *method == PrintingMethod::LaunchProcessToPrint;
}

// Where the PDF of one input goes when -o names no file.
std::optional<Problem> DefaultOutput(const std::string& input, std::string& output) {
  if (input == kStdio)
    return Usage("the document comes from standard input: name the PDF with -o FILE.pdf or -o -");
  if (input.empty())
    return Usage("no input file to name the PDF after: name it with -o FILE.pdf or -o -");
  output = OutputInFolder(fs::path(input).parent_path().string(), input);
  return std::nullopt;
}

// Works out the documents: inputs, and where each PDF goes.
std::optional<Problem> PlanDocuments(const Given& g, const ConversionRequest& fromConfig,
                                     ConvertPlan& plan) {
  std::vector<std::string> inputs = g.inputs;
  if (inputs.empty() && !fromConfig.inputFile.empty())
    inputs.push_back(fromConfig.inputFile);
  if (!NeedsInput(plan.method) && !inputs.empty() && !g.inputs.empty())
    return Usage("--method " + g.method + " prints no file itself: leave out INPUT");
  if (!NeedsInput(plan.method))
    inputs.assign(1, "");  // one run that follows the job another program prints
  if (inputs.empty())
    return Usage("no input file given");
  std::size_t fromStdin = 0;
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

  const std::string& output = g.output.empty() ? fromConfig.outputFile : g.output;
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

  std::set<std::string> seen;
  for (const std::string& input : inputs) {
    std::string pdf;
    if (output == kStdio) {
      pdf = kStdio;
    } else if (toFolder) {
      if (input.empty() || input == kStdio)
        return DefaultOutput(input, pdf);
      pdf = OutputInFolder(AbsolutePath(output), input);
    } else if (!output.empty()) {
      pdf = AbsolutePath(output);
    } else if (auto problem = DefaultOutput(input, pdf)) {
      return problem;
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

// Whether --json is among the arguments before a "--".
bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0)
      return false;
    if (std::strcmp(argv[i], "--json") == 0)
      return true;
  }
  return false;
}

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
  std::string extension = fs::path(path).extension().string();
  for (char& c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kPrinterTypes.contains(extension) ? PrintingMethod::BatchConvert
                                           : PrintingMethod::LaunchProcessToPrint;
}

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
  ParsedCommandLine parsed;
  parsed.json = JsonAsked(argc, argv);
  Given g;
  CLI::App app{"Converts documents to PDF by printing them to the Quillet PDF printer.",
               "quillet-convert"};
  app.footer(kHelpText);
  app.set_version_flag("--version", std::string("quillet-convert ") + QUILLET_HOST_VERSION);
  app.add_option("INPUT", g.inputs, "document(s) to convert; '-' for standard input");
  app.add_option("-o,--output", g.output,
                 "the PDF to write, DIR/ for a folder, '-' for standard output (default: INPUT "
                 "with .pdf)");
  app.add_option("--printer", g.printer, "the PDF printer to print to (default: the Quillet one)");
  app.add_flag("--install", g.install, "install the printer if it is missing");
  app.add_option("--method", g.method, "auto, batch, launch, external or none (default: auto)");
  app.add_option("--paper", g.paper,
                 "paper size: A4, Letter, Legal, ... or WIDTHxHEIGHT in mm, cm, in or pt");
  app.add_option("--orientation", g.orientation, "portrait or landscape");
  app.add_option("--margins", g.margins, "margins (mm unless a unit follows): H,V or one value");
  auto* fit = app.add_flag("--fit", g.fit, "scale each page to fit the paper");
  auto* scale = app.add_option("--scale", g.scale, "scale pages to PCT percent");
  auto* grid = app.add_option("--grid", g.grid, "print ROWSxCOLS pages on each sheet");
  fit->excludes(scale)->excludes(grid);
  scale->excludes(grid);
  app.add_option("--config", g.config, "start from this JSON configuration file");
  app.add_option("--module", g.module, "the QuilletModule program to run");
  app.add_option("--timeout", g.timeout, "cancel a conversion that takes longer (seconds)");
  app.add_option("-j,--jobs", g.jobs, "convert up to N documents at once (default: 1)");
  app.add_flag("--json", g.json, "print one JSON result object on standard output at the end");
  auto* quiet = app.add_flag("-q,--quiet", g.quiet, "show only warnings and errors");
  auto* verbose =
      app.add_flag("-v,--verbose", g.verbose, "show every step and the module's console");
  quiet->excludes(verbose);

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
    return Failed(std::move(parsed), Usage(OneLine(e.what())));
  }

  ConvertPlan& plan = parsed.plan;
  FromConfig fromConfig;
  if (!g.config.empty()) {
    if (auto problem = LoadConfig(AbsolutePath(g.config), fromConfig))
      return Failed(std::move(parsed), *problem);
    if (fromConfig.methodSet)
      plan.method = fromConfig.request.method;
  }
  plan.settings = fromConfig.request;
  if (auto problem = ApplyOptions(g, app, plan))
    return Failed(std::move(parsed), *problem);
  if (!g.module.empty()) {
    struct stat info {};
    if (g.module.find('/') != std::string::npos &&
        (::stat(g.module.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
         ::access(g.module.c_str(), X_OK) != 0)) {
      return Failed(std::move(parsed),
                    Problem{"the module program '" + g.module + "' is not a runnable file"});
    }
    plan.modulePath = g.module;
  }
  if (auto problem = PlanDocuments(g, fromConfig.request, plan))
    return Failed(std::move(parsed), *problem);
  plan.settings.inputFile.clear();
  plan.settings.outputFile.clear();
  plan.settings.outputInMemory = false;
  plan.json = g.json;
  plan.install = g.install;
  plan.verbosity = g.quiet ? Verbosity::Quiet : g.verbose ? Verbosity::Verbose : Verbosity::Normal;
  parsed.kind = ParsedCommandLine::Kind::Run;
  return parsed;
}

}  // namespace quillet_host::convert
