// quillet_host: the host's side of a conversion. It hands one document to the module process
// through a shared-memory region, follows the module's progress and tells how the run ended.
// Nothing here throws: every outcome is a value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet_host {

// How the module sets the printing going (the record's printing-method).
enum class PrintingMethod : std::int32_t {
  None = 0,                    // prints nothing itself; follows jobs that others print
  BatchConvert = 1,            // the printer's driver converts the input file itself
  LaunchProcessToPrint = 2,    // the application registered for the file type prints it
  ExternalProcessToPrint = 3,  // like None, after telling the driver to expect outside jobs
};

enum class Orientation : std::int32_t { AsGiven = 0, Portrait = 1, Landscape = 2 };

enum class ScaleOption : std::int32_t { None = 0, Fit = 1, Percentage = 2, Grid = 3 };

// The statuses the module publishes in the record.
enum class Status : std::int32_t {
  None = 0,
  Info = 1,  // a page was printed
  ReadyToPrint = 2,
  Done = 3,
  Error = 4,
  Cancelled = 5,
  InactivityTimeout = 6,
};

// The module's name of a status ("Done", ...); "Unknown" for a value outside the list.
std::string_view StatusName(Status status) noexcept;

// What the PDF's readers may do without the owner password: each allowed unless set false.
struct Permissions {
  bool print = true;
  bool printHighResolution = true;  // with `print`: at full quality, not only degraded
  bool modify = true;               // change the content (other than the next three)
  bool copy = true;                 // copy text and pictures out
  bool annotate = true;             // add or change comments, and fill forms
  bool fillForms = true;            // fill forms, also when `annotate` is false
  bool assemble = true;             // insert, rotate or delete pages, make bookmarks
  bool accessibility = true;        // take text out for accessibility tools
};

// Everything the module is told for one conversion. Text is UTF-8; relative paths are taken
// relative to the current directory and handed to the module as absolute paths. Lengths are in
// tenths of a millimetre; 0 means "not set" (the printer's own value).
struct ConversionRequest {
  std::string inputFile;
  std::string outputFile;
  std::string printerName;  // empty: the module's default printer
  PrintingMethod method = PrintingMethod::LaunchProcessToPrint;
  bool outputInMemory = false;  // the PDF goes through the driver, not into outputFile
  bool embedStandardFonts = false;
  bool convertHyperlinks = false;
  bool colorsToGrayscale = false;
  std::int32_t pageWidthMmBy10 = 0;
  std::int32_t pageHeightMmBy10 = 0;
  std::int32_t marginHorizontalMmBy10 = 0;
  std::int32_t marginVerticalMmBy10 = 0;
  Orientation orientation = Orientation::AsGiven;
  ScaleOption scale = ScaleOption::None;
  std::int32_t scalePercentage = 0;  // for ScaleOption::Percentage
  std::int32_t scaleRows = 0;        // for ScaleOption::Grid
  std::int32_t scaleColumns = 0;

  // What the host does to the printer's PDF once the module has written it to outputFile (not
  // with outputInMemory, which refuses them). With none of them set the PDF stays the
  // printer's, byte for byte. embedStandardFonts, convertHyperlinks and colorsToGrayscale above
  // are honoured here too when the PDF goes to a file (in memory they reach the record only).
  std::string title;  // the document information; empty: as the printer wrote it
  std::string author;
  std::string subject;
  std::string keywords;
  // Either one set: the PDF is encrypted with AES-256. An owner password left empty is the user
  // password, so that opening without one never grants the owner's rights.
  std::string userPassword;
  std::string ownerPassword;
  Permissions permissions;  // with a password
  bool linearize = false;   // for viewing while it loads ("fast web view")
  // Only these pages, in the document's order: {first, last} 1-based, last 0 for "to the end".
  std::vector<std::pair<std::int32_t, std::int32_t>> pageRanges;
  bool pdfa = false;  // PDF/A-2b (not with a password: PDF/A forbids encryption)
};

// Whether the request asks for any step after the print.
bool HasAfterPrintSteps(const ConversionRequest& request) noexcept;

// What the record says at one moment of the run.
struct Progress {
  Status status = Status::None;
  std::int32_t jobId = 0;
  std::int32_t pagesPrinted = 0;
};

struct RunOptions {
  // The module program. Empty: "QuilletModule" beside the running program, else where the
  // installation puts it relative to the running program (${libexecdir}/quillet for a program
  // in ${bindir}), else on PATH. A name without '/' is looked up on PATH.
  std::string modulePath;
  // Called on the thread that runs the conversion whenever status, job id or page count change
  // (pagesPrinted counts the pages of the job so far, while status is Info).
  std::function<void(const Progress&)> onProgress;
  // How often the record is read while the module runs (besides whenever the module writes a
  // line), and how soon a Cancel takes effect.
  std::chrono::milliseconds pollInterval{20};
  // After a cancellation, how long the module may take to end on SIGTERM before it is killed.
  std::chrono::milliseconds terminateGrace{3000};
  // After the module has ended, how long its output is still read while a process it started
  // keeps the pipes open.
  std::chrono::milliseconds outputLinger{500};
  // A descriptor that becomes readable when the run is to be cancelled, as Cancel does: a
  // signalfd of the signals that end the caller, for one, so that no thread has to wait for them.
  // It is only polled, never read, so that every run that shares it sees it. -1: none.
  int cancelFd = -1;
  // How long one outside program of a step after the print (Ghostscript, the text reader) may
  // run before it is killed and the step fails.
  std::chrono::milliseconds stepTimeLimit{120000};
};

// How the steps after the print went, on their own.
struct StepsResult {
  bool ok = true;
  std::string step;     // the step that failed
  std::string message;  // why, for a person
};

// The request's steps after the print, applied to the PDF at `pdf`, which is replaced only when
// every step has worked (through files in a private folder beside it). Conversion::Run calls it;
// a program that has a PDF of its own (merged ones, say) may call it too.
StepsResult FinishPdf(const std::string& pdf, const ConversionRequest& request,
                      const RunOptions& options = {}) noexcept;

// One PDF to merge, and the title of its bookmark.
struct MergePart {
  std::string pdf;
  std::string bookmark;
};

// Writes the parts one after the other into one PDF at `output`, with one bookmark per part
// (the parts' own bookmarks are not kept), whole or not at all.
StepsResult MergePdfs(const std::vector<MergePart>& parts, const std::string& output) noexcept;

enum class Outcome {
  Converted,     // exit code 0 and the job is done (or, for in-memory output, ended cleanly)
  ModuleFailed,  // the module ran and reported a failure, or died
  Cancelled,     // the caller cancelled the run
  HostFailed,    // the run could not be set up: bad request, no module, no region
  StepFailed,    // the module made the PDF, but a step after the print failed: no PDF is left
};

// The name of an outcome: "converted", "module-failed", "cancelled", "host-failed",
// "step-failed".
std::string_view OutcomeName(Outcome outcome) noexcept;

// What went wrong, for a program to act on (the message is for a person and may change).
enum class ErrorKind {
  None,                // converted
  InvalidRequest,      // the request cannot be put in the record (a text too long, ...)
  ModuleNotFound,      // no module program to start
  RegionFailed,        // the shared region or its lock could not be made
  StartFailed,         // the module program could not be started
  Cancelled,           // the caller cancelled the run (Cancel, the stop token, cancelFd)
  JobCancelled,        // the print job was cancelled, or the printer gave it up
  ModuleError,         // the module reported an error (exit code -1 with status Error)
  InactivityTimeout,   // nothing happened for 120 seconds, or the spooler lost the job
  SettingsFailed,      // the module could not load its settings (exit code -2)
  PrinterSetupFailed,  // the printer and driver set-up failed (exit code -3)
  NoFinishedJob,       // the module ended cleanly without a finished job
  ModuleCrashed,       // the module died by a signal, or ended with another exit status
  Internal,            // this library failed (out of memory, ...)
  StepFailed,          // the module made the PDF, but a step after the print failed
};

// The name of an error kind: "none", "invalid-request", "module-not-found", ...
std::string_view ErrorKindName(ErrorKind kind) noexcept;

struct ConversionResult {
  Outcome outcome = Outcome::HostFailed;
  ErrorKind error = ErrorKind::Internal;  // None exactly when the outcome is Converted
  Progress last;                          // the record's final status, job id and pages
  std::optional<int> exitStatus;          // the process status 0..255, when the module exited
  std::optional<int> moduleCode;          // the same as the module's signed code (255 -> -1, ...)
  std::optional<int> signal;              // the signal that ended the module
  bool killedAfterGrace = false;          // a cancelled module that had to be killed
  std::vector<std::string> output;        // the module's standard output, line by line
  std::vector<std::string> errors;        // its standard error, line by line
  std::size_t droppedLines = 0;           // lines beyond the kept maximum, counted only
  std::string regionName;                 // "atMemMap_<guid>" of this run (empty before creation)
  std::string lockName;                   // "atMemMapMutex_<guid>"
  std::string modulePath;                 // the program that was started
  std::string message;                    // what happened, for a person
  std::string failedStep;                 // StepFailed: the step's name ("pages", "pdfa", ...)

  bool ok() const noexcept { return outcome == Outcome::Converted; }
};

// One conversion. Run it once; Cancel may be called from any thread at any time.
class Conversion {
 public:
  explicit Conversion(ConversionRequest request, RunOptions options = {});
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // Runs the conversion to its end and returns how it went. The region and its lock object
  // are removed before it returns, whatever happened to the module.
  ConversionResult Run(std::stop_token stop = {}) noexcept;

  // Asks the running module to stop (SIGTERM, then SIGKILL after the grace time). A call before
  // Run makes Run return at once as cancelled.
  void Cancel() noexcept;

 private:
  ConversionRequest request_;
  RunOptions options_;
  std::atomic<bool> cancelRequested_{false};
};

// Runs one conversion; a shorthand for Conversion(request, options).Run(stop).
ConversionResult Convert(const ConversionRequest& request, const RunOptions& options = {},
                         std::stop_token stop = {}) noexcept;

// The version of this library, "1.0.0.1".
std::string_view Version() noexcept;

}  // namespace quillet_host
