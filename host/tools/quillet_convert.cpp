// quillet-convert: converts documents to PDF, each through its own module process.
//
// Exit status: 0 when every PDF was produced, 1 when a conversion failed, 2 for bad input
// (nothing is started then), 128 + N when signal N interrupted the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/posix/unique_fd.h"
#include "common/text_conversion.h"
#include "convert_options.h"
#include "interrupt_watch.h"
#include "json_report.h"
#include "module_hints.h"
#include "pending_output.h"
#include "printer_check.h"
#include "private_files.h"
#include "progress_display.h"
#include "protocol/cups_queue_name.h"
#include "protocol/module_settings.h"
#include "quillet/host.h"

namespace {

using quillet_host::convert::ConvertPlan;
using quillet_host::convert::Document;
using quillet_host::convert::DocumentResult;
using quillet_host::convert::kStdio;
using quillet_host::convert::ProgressDisplay;

constexpr const char* kHelpHint = "Try 'quillet-convert --help' for more information.";

// Whether the file begins as a PDF does.
bool StartsAsPdf(const std::string& path) {
  const quillet_common::posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char head[5] = {};
  return file && ::pread(file.get(), head, sizeof head, 0) == sizeof head &&
         std::memcmp(head, "%PDF-", 5) == 0;
}

// The document's name as shown in progress and messages.
std::string DisplayName(const Document& d) {
  if (d.input.empty())
    return "(printed job)";
  if (d.input == kStdio)
    return "(standard input)";
  return std::filesystem::path(d.input).filename().string();
}

// One document as the run handles it: where the module reads and where the PDF goes.
struct Job {
  std::string readPath;   // the input, or the spooled standard input
  std::string writePath;  // the output, or the private file copied to standard output
};

// Ends a conversion that has run longer than the plan allows, from a thread of its own that
// the end of the conversion wakes at once.
class TimeLimit {
 public:
  TimeLimit(double seconds, std::stop_source& stop) {
    if (seconds <= 0)
      return;
    const auto limit = std::chrono::duration<double>(seconds);
    thread_ = std::thread([this, limit, &stop] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wake_.wait_for(lock, limit, [this] { return over_; })) {
        reached_ = true;
        stop.request_stop();
      }
    });
  }
  ~TimeLimit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  bool reached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool over_ = false;
  bool reached_ = false;
  std::thread thread_;
};

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// What the print server says about the conversions' printer, asked at most once: before
// anything runs for a printer named on the command line, and for the default printer only after
// a conversion failed, for the hints. The default printer needs no check before: the module
// installs it when it is missing, and refuses a queue of that name that is not ours with its own
// lines, which the hints follow.
class PrinterFacts {
 public:
  explicit PrinterFacts(const ConvertPlan& plan)
      : name_(plan.settings.printerName.empty() ? DefaultPrinterName()
                                                : plan.settings.printerName) {}

  const std::string& name() const { return name_; }
  bool isDefault() const { return name_ == DefaultPrinterName(); }

  const quillet_host::convert::PrinterState& State() {
    std::call_once(asked_, [this] { state_ = quillet_host::convert::CheckPrinter(name_); });
    return state_;
  }

  // The hint context for the lines of one finished conversion.
  quillet_host::convert::HintContext HintsFor(const quillet_host::ConversionResult& conversion,
                                              bool failed) {
    quillet_host::convert::HintContext hints;
    hints.modulePath = conversion.modulePath;
    if (failed) {
      const quillet_host::convert::PrinterState& state = State();
      hints.server = state.server;
      hints.serverUnreachable =
          state.kind == quillet_host::convert::PrinterState::Kind::Unreachable;
    }
    return hints;
  }

  static std::string DefaultPrinterName() {
    return quillet_common::WideToUtf8(quillet_protocol::DEFAULT_PRINTER_NAME);
  }

 private:
  std::string name_;
  std::once_flag asked_;
  quillet_host::convert::PrinterState state_;
};

// The note for a printer that will be installed, or (`done`) that the run has installed.
std::string InstallNote(const std::string& name, const std::string& server, bool done = false) {
  return "the printer '" + name + "' " +
         (done ? "was not installed; it has been installed"
               : "is not installed; it will be installed") +
         " as the queue '" + quillet_protocol::QueueNameFromUtf8(name) + "' of the print server " +
         server;
}

// Whether the module said that it has installed the printer `name`: its line after an
// installation that worked (it only tried when it said that the printer was not found).
bool ModuleInstalled(const std::vector<std::string>& output, const std::string& name) {
  const std::string line = "Quillet Info: Printer '" + name + "' successfully installed";
  return std::find(output.begin(), output.end(), line) != output.end();
}

// The document's name without its extension: the title of its PDF when none is given.
std::string DocumentTitle(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

// The request for one document: the plan's settings for its paths. The document's own name is
// the title when the PDF is edited after the print anyway; the parts of a merge get no steps
// after the print, which are made once on the merged PDF.
quillet_host::ConversionRequest RequestFor(const ConvertPlan& plan, const Document& doc) {
  quillet_host::ConversionRequest request = plan.settings;
  if (plan.merge) {
    const quillet_host::ConversionRequest plain;
    request.title = request.author = request.subject = request.keywords = "";
    request.userPassword = request.ownerPassword = "";
    request.permissions = plain.permissions;
    request.linearize = request.pdfa = false;
    request.pageRanges.clear();
    request.colorsToGrayscale = request.embedStandardFonts = request.convertHyperlinks = false;
  } else if (request.title.empty() && quillet_host::HasAfterPrintSteps(request) &&
             !doc.input.empty() && doc.input != kStdio) {
    request.title = DocumentTitle(doc.input);
  }
  return request;
}

// Runs one document and judges its output.
DocumentResult ConvertOne(const ConvertPlan& plan, std::size_t index, const Job& job,
                          PrinterFacts& printer, ProgressDisplay& display, int cancelFd) {
  const Document& doc = plan.documents[index];
  DocumentResult result;
  result.input = doc.input;
  result.output = doc.output;
  // The module writes a file of this run's own, which becomes the output only when it holds a
  // PDF: whatever else is at the output path (another run's PDF, say) is never touched.
  // The PDF of standard output, and a part of a merge, go to a private file of the run.
  const bool direct = doc.output == kStdio || plan.merge;
  quillet_host::convert::PendingOutput pending;
  if (!direct && !pending.Make(job.writePath, result.message)) {
    result.outputFailed = true;
    display.Finished(index, false, result.message, {}, {});
    return result;
  }
  const std::string& moduleWrites = direct ? job.writePath : pending.path();
  quillet_host::ConversionRequest request = RequestFor(plan, doc);
  request.inputFile = job.readPath;
  request.outputFile = moduleWrites;
  request.method = plan.method.value_or(quillet_host::convert::MethodForType(job.readPath));
  quillet_host::RunOptions options;
  options.modulePath = plan.modulePath;
  options.cancelFd = cancelFd;
  options.onProgress = [&display, index](const quillet_host::Progress& p) {
    display.Update(index, p);
  };

  {
    std::stop_source timeUp;
    TimeLimit limit(plan.timeoutSeconds, timeUp);
    result.conversion = quillet_host::Convert(request, options, timeUp.get_token());
    if (limit.reached()) {
      result.conversion.outcome = quillet_host::Outcome::Cancelled;
      result.conversion.error = quillet_host::ErrorKind::Cancelled;
      result.conversion.message = "timed out after " + Seconds(plan.timeoutSeconds) +
                                  " s (--timeout); " + result.conversion.message;
    }
  }
  result.ok = result.conversion.ok();
  result.message = result.conversion.message;
  if (result.ok) {
    struct stat written {};
    const bool there = direct ? ::stat(moduleWrites.c_str(), &written) == 0 && written.st_size > 0
                              : pending.Written();
    if (!there) {
      result.ok = false;
      result.message += ", but no PDF was written to '" + job.writePath + "'";
    } else if (!StartsAsPdf(moduleWrites)) {
      result.ok = false;
      result.message += ", but '" + job.writePath + "' is not a PDF";
    }
  }
  std::string error;
  if (result.ok && !plan.merge && doc.output == kStdio &&
      !quillet_host::convert::CopyToStandardOutput(job.writePath, error)) {
    result.ok = false;
    result.message += ", but " + error;
  }
  if (result.ok && !direct && !pending.Place(error)) {
    result.ok = false;
    result.message += ", but " + error;
  }
  result.outputFailed = result.conversion.ok() && !result.ok;
  if (result.ok && !plan.merge)
    result.message += " -> " + (doc.output == kStdio ? "standard output" : doc.output);

  if (printer.isDefault() && ModuleInstalled(result.conversion.output, printer.name()))
    display.Note(index, InstallNote(printer.name(), quillet_host::convert::PrintServer(), true));
  std::vector<std::string> console = result.conversion.output;
  console.insert(console.end(), result.conversion.errors.begin(), result.conversion.errors.end());
  const quillet_host::convert::HintContext hints = printer.HintsFor(result.conversion, !result.ok);
  display.Finished(index, result.ok, result.message,
                   quillet_host::convert::LinesToShow(console, !result.ok, hints), console);
  return result;
}

// --merge: the documents' PDFs, all made, into the one PDF the plan names, with the steps after
// the print made on it; its result, whose input is "(merged)".
DocumentResult MergeParts(const ConvertPlan& plan, const std::vector<Job>& jobs,
                          quillet_host::convert::PrivateFiles& privateFiles) {
  DocumentResult result;
  result.input = "(merged)";
  result.output = plan.mergeOutput;
  result.conversion.outcome = quillet_host::Outcome::StepFailed;
  result.conversion.failedStep = "merge";
  const bool toStdout = plan.mergeOutput == kStdio;
  quillet_host::convert::PendingOutput pending;
  std::string error;
  const std::string merged =
      toStdout ? privateFiles.PartPath(jobs.size(), error)
               : (pending.Make(plan.mergeOutput, error) ? pending.path() : std::string());
  if (merged.empty()) {
    result.outputFailed = true;
    result.message = error;
    return result;
  }
  std::vector<quillet_host::MergePart> parts;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    parts.push_back({jobs[i].writePath, DisplayName(plan.documents[i])});
  quillet_host::StepsResult steps = quillet_host::MergePdfs(parts, merged);
  if (steps.ok) {
    quillet_host::ConversionRequest request = plan.settings;
    if (request.title.empty() && !toStdout)
      request.title = DocumentTitle(plan.mergeOutput);
    quillet_host::RunOptions options;
    steps = quillet_host::FinishPdf(merged, request, options);
  }
  if (!steps.ok) {
    ::unlink(merged.c_str());
    result.conversion.failedStep = steps.step;
    result.conversion.error = quillet_host::ErrorKind::StepFailed;
    result.message = "the step '" + steps.step + "' failed: " + steps.message;
    return result;
  }
  const bool placed =
      toStdout ? quillet_host::convert::CopyToStandardOutput(merged, error) : pending.Place(error);
  if (!placed) {
    result.outputFailed = true;
    result.message = error;
    return result;
  }
  result.ok = true;
  result.conversion.outcome = quillet_host::Outcome::Converted;
  result.conversion.failedStep.clear();
  result.conversion.error = quillet_host::ErrorKind::None;
  result.message = "merged " + std::to_string(jobs.size()) + " document" +
                   (jobs.size() == 1 ? "" : "s") + " -> " +
                   (toStdout ? "standard output" : plan.mergeOutput);
  return result;
}

// A run that ends before any conversion: the problem on stderr (and as JSON when asked).
int EndBeforeRunning(const std::string& text, bool usage, bool json) {
  const int status = 2;
  std::fprintf(stderr, "quillet-convert: %s\n", text.c_str());
  if (usage)
    std::fprintf(stderr, "%s\n", kHelpHint);
  if (json)
    std::fputs(quillet_host::convert::JsonError(text, status).c_str(), stdout);
  std::fflush(stdout);
  return status;
}

// Asks the print server about a printer named on the command line before anything runs: a
// missing queue is installed only when asked; a queue that is not ours is refused.
std::optional<std::string> CheckNamedPrinter(const ConvertPlan& plan, PrinterFacts& printer,
                                             std::string& note) {
  const quillet_host::convert::PrinterState& state = printer.State();
  using Kind = quillet_host::convert::PrinterState::Kind;
  switch (state.kind) {
    case Kind::Ours:
      return std::nullopt;
    case Kind::Unreachable:
      if (plan.verbosity == quillet_host::convert::Verbosity::Verbose)
        note = "the print server (" + state.server + ") did not answer: " + state.detail;
      return std::nullopt;
    case Kind::Missing:
      if (plan.install) {
        note = InstallNote(printer.name(), state.server);
        return std::nullopt;
      }
      return "there is no printer '" + printer.name() + "' (queue '" + state.queue +
             "') on the print server " + state.server +
             ": check the name, or add --install to install it";
    case Kind::NotOurs:
      return "the queue '" + state.queue + "' is not a Quillet PDF printer (" + state.detail +
             "): name a Quillet PDF printer with --printer";
    case Kind::Member:
      return "the queue '" + state.queue +
             "' is an internal conversion slot of a Quillet PDF printer, which the module takes "
             "by itself: name the printer with --printer (the queue without its \"-member-<n>\" "
             "ending)";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a closed pipe) must not end us before the regions are removed.
  std::signal(SIGPIPE, SIG_IGN);
  quillet_host::convert::ParsedCommandLine parsed =
      quillet_host::convert::ParseCommandLine(argc, argv);
  if (parsed.kind == quillet_host::convert::ParsedCommandLine::Kind::Print) {
    std::fputs(parsed.text.c_str(), stdout);
    return 0;
  }
  if (parsed.kind == quillet_host::convert::ParsedCommandLine::Kind::Error)
    return EndBeforeRunning(parsed.text, parsed.usage, parsed.json);
  ConvertPlan& plan = parsed.plan;

  PrinterFacts printer(plan);
  std::string note;
  if (!printer.isDefault()) {
    if (auto refused = CheckNamedPrinter(plan, printer, note))
      return EndBeforeRunning(*refused, false, plan.json);
  }

  quillet_host::convert::PrivateFiles privateFiles;
  if (plan.installOnly) {
    // The module installs a missing printer as it sets up a conversion: a test page of our own
    // shows that the printer is there and prints, and its PDF is thrown away.
    std::string error;
    const std::string page = privateFiles.Write(
        "test-page.txt", "Quillet PDF printer: test page of quillet-convert --install\n", error);
    const std::string pdf = page.empty() ? "" : privateFiles.OutputPath(error);
    if (!error.empty())
      return EndBeforeRunning(error, false, plan.json);
    plan.documents.push_back({page, pdf});
    plan.method = quillet_host::PrintingMethod::BatchConvert;
  }
  std::vector<Job> jobs(plan.documents.size());
  for (std::size_t i = 0; i < plan.documents.size(); ++i) {
    const Document& d = plan.documents[i];
    std::string error;
    jobs[i].readPath = d.input == kStdio ? privateFiles.SpoolStandardInput(error) : d.input;
    jobs[i].writePath = plan.merge           ? privateFiles.PartPath(i, error)
                        : d.output == kStdio ? privateFiles.OutputPath(error)
                                             : d.output;
    if (!error.empty())
      return EndBeforeRunning(error, false, plan.json);
  }

  std::vector<std::string> names;
  for (const Document& d : plan.documents)
    names.push_back(plan.installOnly ? "(test page)" : DisplayName(d));
  using Mode = ProgressDisplay::Mode;
  const Mode mode = plan.json || plan.verbosity == quillet_host::convert::Verbosity::Quiet
                        ? Mode::Quiet
                    : plan.verbosity == quillet_host::convert::Verbosity::Verbose ? Mode::Verbose
                    : ::isatty(2) == 1                                            ? Mode::Terminal
                                                                                  : Mode::Lines;
  ProgressDisplay display(mode, names);
  if (!note.empty())
    display.Note(0, note);
  if (!plan.paperNote.empty() && plan.verbosity == quillet_host::convert::Verbosity::Verbose)
    display.Note(0, plan.paperNote);

  std::vector<DocumentResult> results(plan.documents.size());
  int interrupted = 0;
  {
    quillet_host::convert::InterruptWatch watch;
    std::atomic<std::size_t> next{0};
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(plan.jobs), plan.documents.size());
    const auto work = [&] {
      for (std::size_t i = next++; i < plan.documents.size(); i = next++)
        results[i] = ConvertOne(plan, i, jobs[i], printer, display, watch.cancelFd());
    };
    // This thread is one of the workers: a single document needs no thread of its own.
    std::vector<std::thread> pool;
    for (std::size_t w = 1; w < workers; ++w)
      pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
      t.join();
    interrupted = watch.signal();
  }
  display.Close();

  if (plan.installOnly && interrupted == 0 && results[0].ok && !plan.json &&
      plan.verbosity != quillet_host::convert::Verbosity::Quiet) {
    std::fprintf(stderr, "quillet-convert: the printer '%s' is installed and prints\n",
                 printer.name().c_str());
  }

  // The merge, once every part is there; said on standard error as the documents' ends are.
  if (plan.merge && interrupted == 0 &&
      std::all_of(results.begin(), results.end(), [](const DocumentResult& r) { return r.ok; })) {
    results.push_back(MergeParts(plan, jobs, privateFiles));
    const DocumentResult& merged = results.back();
    if (!merged.ok || mode != Mode::Quiet)
      std::fprintf(stderr, "quillet-convert: %s%s\n",
                   merged.ok ? "" : "merge failed: ", merged.message.c_str());
  }

  if (plan.json)
    std::fputs(quillet_host::convert::JsonReport(results).c_str(), stdout);
  std::fflush(stdout);
  if (interrupted != 0)
    return 128 + interrupted;
  for (const DocumentResult& r : results) {
    if (!r.ok)
      return 1;
  }
  return 0;
}
