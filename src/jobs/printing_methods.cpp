#include "jobs/printing_methods.h"

#include <algorithm>
#include <array>

#include "app/quillet_app.h"
#include "app/report.h"
#include "common/ascii.h"
#include "driver/driver_call.h"
#include "jobs/quillet_module.h"
#include "protocol/dispids.h"
#include "protocol/driver_abi.h"
#include "settings/status.h"

namespace quillet_core {

using quillet_protocol::FieldText;
using quillet_protocol::InactivityTimeout;
using quillet_protocol::PrintingMethod;
namespace dispid = quillet_protocol::dispid;
namespace {

constexpr std::u16string_view kPrintVerb = u"print";
constexpr std::array<std::u16string_view, 3> kPlainTextExtensions = {u".txt", u".log", u".bat"};

// The leading dot is part of the match and ASCII case is not: ".TXT" passes, "txt" does not.
bool IsPlainTextExtension(std::u16string_view extension) {
  return std::ranges::any_of(kPlainTextExtensions, [&](std::u16string_view known) {
    return quillet_common::AsciiEqualsIgnoringCase(extension, known);
  });
}

// Whether the print command's end still matters: the run goes on (neither the inactivity limit
// nor the spooler poll has ended it) and no job of it has started.
bool WaitingForTheFirstJob(const QuilletApp& app) {
  // The count is tested, not the job table: a job that has already finished has left the table but
  // still counts as started.
  return app.module.app == &app && app.jobsStarted == 0;
}

// Ends the run the way a print that could not be started ends it; no later event counts.
void FailThePrint(QuilletApp& app) {
  Report(app.ports.console, "Error: Failed to print '%s'\n", FieldText(app.settings.inputFile));
  // Cleared before quitting, so the sink drops further events and a late command end or timer tick
  // no longer passes WaitingForTheFirstJob.
  app.module.app = nullptr;
  app.Quit(-1);  // EXIT POINT
}

// After the line that says a type has no print command: what to install for one, if the
// system knows.
void ReportInstallAdvice(QuilletApp& app, std::u16string_view extension) {
  if (const std::u16string advice = app.ports.shell.InstallAdvice(extension); !advice.empty())
    Report(app.ports.console, "Info: %s\n", advice);
}

}  // namespace

std::u16string FindPrintCommand(platform::Shell& shell, std::u16string_view path,
                                std::u16string_view verb, std::u16string* extension) {
  if (extension != nullptr)
    *extension = shell.FindExtension(path);
  return shell.AssociatedCommandOfFile(path, verb);
}

bool OutputFileUsable(QuilletApp& app) {
  const std::u16string_view output = FieldText(app.settings.outputFile);
  if (app.settings.getOutputPdfInmemory != 0 || output.empty())
    return true;
  const auto method = static_cast<PrintingMethod>(app.settings.printingMethod);
  const bool printsInput =
      method == PrintingMethod::BatchConvert || method == PrintingMethod::LaunchProcessToPrint;
  switch (app.ports.files.CheckOutputPath(
      output, printsInput ? FieldText(app.settings.inputFile) : std::u16string_view())) {
    case platform::OutputPath::Usable:
      return true;
    case platform::OutputPath::NotAFile:
      Report(app.ports.console, "Error: The output file '%s' is not a regular file\n", output);
      return false;
    case platform::OutputPath::IsTheInput:
      Report(app.ports.console, "Error: The output file '%s' is the input file itself\n", output);
      return false;
  }
  return false;
}

bool BatchConvert(QuilletApp& app) {
  const std::u16string_view input = FieldText(app.settings.inputFile);
  std::u16string extension;
  if (FindPrintCommand(app.ports.shell, input, kPrintVerb, &extension).empty()) {
    Report(app.ports.console,
           "Warning: Could not find associated application on the system to print this type of "
           "file '%s'\n",
           extension.empty() ? input : std::u16string_view(extension));
    ReportInstallAdvice(app, extension);
  }
  Report(app.ports.console, "Info: Printing to PDF Printer using BatchConvert('%s')\n", input);
  const platform::DispatchOutcome outcome = CallDriver(
      *app.driver, dispid::BATCH_CONVERT, platform::DispatchKind::Method, {std::u16string(input)});
  if (outcome.Failed()) {
    Report(app.ports.console, "Error: BatchConvert('%s') failed with error %s\n", input,
           DescribeFailure(outcome));
    // A job that could not go on for the inactivity limit, or that the spooler lost: the run
    // ends as the activity tick ends an idle one.
    if (outcome.code == QDRV_E_TIMEOUT) {
      SetStatus(app, InactivityTimeout, nullptr);
      app.module.app = nullptr;
    }
    return false;
  }
  return true;
}

bool LaunchProcessToPrint(QuilletApp& app) {
  // Another configured method gives false with no console line, so false alone does not mean that
  // a launch failed.
  if (static_cast<PrintingMethod>(app.settings.printingMethod) !=
      PrintingMethod::LaunchProcessToPrint) {
    return false;
  }
  const std::u16string_view input = FieldText(app.settings.inputFile);
  app.ports.shell.UsePrinter(FieldText(app.settings.printerName));
  // Registered before anything is started, so that even a command that ends at once is noticed.
  // The callback holds `app` by reference, so `app` must outlive the watch.
  app.ports.shell.WatchLaunches(
      [&app](const platform::LaunchEnd& end) { OnPrintCommandEnded(app, end); });
  std::u16string extension;
  if (!FindPrintCommand(app.ports.shell, input, kPrintVerb, &extension).empty()) {
    return app.ports.shell.ExecuteVerbHidden(input, kPrintVerb);
  }
  // Reached only without a registered command: ".LOG" goes on to plain-text printing, while ".xyz"
  // or an empty extension falls through to the error.
  if (IsPlainTextExtension(extension) &&
      app.ports.shell.StartPlainTextPrint(input, app.textPrintCommand)) {
    return true;
  }
  Report(app.ports.console,
         "Error: Could not find associated application on the system to print this type of file "
         "'%s'\n",
         extension.empty() ? input : std::u16string_view(extension));
  ReportInstallAdvice(app, extension);
  return false;
}

void OnPrintCommandEnded(QuilletApp& app, const platform::LaunchEnd& end) {
  // A launcher that hands the document to an application, or a job held in the queue, may
  // print long after its command ended well: the inactivity limit decides, as for any launch.
  if (end.exitCode == 0)
    return;
  const std::u16string_view input = FieldText(app.settings.inputFile);
  if (!WaitingForTheFirstJob(app) || end.jobQueued) {
    if (app.module.app == &app) {
      Report(app.ports.console, "Warning: The print command for '%s' failed with exit code %d\n",
             input, end.exitCode);
    }
    return;
  }
  if (end.errorText.empty()) {
    Report(app.ports.console, "Error: The print command for '%s' failed with exit code %d\n", input,
           end.exitCode);
  } else {
    Report(app.ports.console, "Error: The print command for '%s' failed: %s\n", input,
           end.errorText);
  }
  FailThePrint(app);
}

}  // namespace quillet_core
