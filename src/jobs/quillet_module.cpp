// Ends of a run decided here:
//   0   the last tracked job finished                  (OnJobFinished, through EndJob)
//   -1  the last tracked job was cancelled             (OnJobCancelled, through EndJob)
//   -1  an event named a job that is not tracked       (ReportUntrackedJob)
//   -1  the driver kept firing events from inside the module's calls
//                                                      (HandleEventsFromInsideCalls)
#include "jobs/quillet_module.h"

#include <memory>
#include <string>
#include <variant>

#include "app/quillet_app.h"
#include "app/report.h"
#include "driver/driver_call.h"
#include "protocol/dispids.h"
#include "settings/status.h"

namespace quillet_core {

using quillet_protocol::Cancelled;
using quillet_protocol::Done;
using quillet_protocol::Error;
using quillet_protocol::Info;
using quillet_protocol::JobStatus;
namespace dispid = quillet_protocol::dispid;
namespace {

struct SinkEntry {
  std::int32_t dispid;
  void (CATLQuilletModule::*jobHandler)(std::int32_t);  // null: the ignored events
};

constexpr SinkEntry kSinkMap[] = {
    {1, nullptr},
    {dispid::EVENT_START_DOC_POST, &CATLQuilletModule::OnStartDocPost},
    {3, nullptr},
    {dispid::EVENT_JOB_FINISHED, &CATLQuilletModule::OnJobFinished},
    {5, nullptr},
    {dispid::EVENT_PAGE_PRINTED, &CATLQuilletModule::OnPagePrinted},
    {7, nullptr},
    {dispid::EVENT_JOB_DATA, &CATLQuilletModule::OnJobData},
    {dispid::EVENT_JOB_CANCELLED, &CATLQuilletModule::OnJobCancelled},
};

constexpr std::int32_t S_OK = 0;

// An event for a job the table does not hold: the run ends as an error.
void ReportUntrackedJob(QuilletApp& app, std::int32_t jobId) {
  Report(app.ports.console,
         "Error: Failed to find the internal job entry for the print job. %dJobID: %d\n", jobId,
         jobId);
  SetStatus(app, Error, nullptr);
  app.Quit(-1);  // EXIT POINT
}

// Asks the driver for a job's data; a failing call counts as no data.
std::int32_t FetchJobData(QuilletApp& app, std::int32_t jobId, std::uint8_t* buffer,
                          std::int32_t size) {
  if (!app.driver)
    return 0;
  const platform::DispatchOutcome outcome =
      CallDriver(*app.driver, dispid::JOB_DATA, platform::DispatchKind::Method,
                 {jobId, platform::ByteBufferRef{buffer, size}, size});
  app.module.HandleEventsFromInsideCalls();
  if (outcome.Failed()) {
    Report(app.ports.console, "Warning: Failed to fetch the data of print job %d: error %s\n",
           jobId, DescribeFailure(outcome));
    return 0;
  }
  return ResultAsInt32(outcome.result);
}

// The driver's reason for giving up a job, asked for after its cancelled event, as a warning
// line before the status; nothing when the driver has none (or does not know the call).
void ReportWhyTheJobWasGivenUp(QuilletApp& app, std::int32_t jobId) {
  if (!app.driver)
    return;
  const platform::DispatchOutcome outcome =
      CallDriver(*app.driver, dispid::JOB_FAILURE, platform::DispatchKind::Method, {jobId});
  const auto* text = std::get_if<std::u16string>(&outcome.result);
  if (outcome.Failed() || text == nullptr || text->empty())
    return;
  // One line, whatever the driver put into it.
  std::u16string line = *text;
  for (char16_t& c : line) {
    if (c < u' ')
      c = u' ';
  }
  Report(app.ports.console, "Warning: %s\n", line);
}

// A tracked job has ended with `status` (published unless the PDF goes through the driver); it
// leaves the table, and the run ends with `exitCode` when it was the last one.
void EndJob(QuilletApp& app, std::int32_t jobId, JobStatus status, std::int32_t exitCode) {
  const auto entry = app.jobs.find(jobId);
  if (entry == app.jobs.end())
    return ReportUntrackedJob(app, jobId);
  if (app.settings.getOutputPdfInmemory == 0)
    SetStatus(app, status, entry->second.get());
  app.jobs.erase(entry);
  if (app.jobs.empty())
    app.Quit(exitCode);  // EXIT POINT
}

}  // namespace

std::int32_t CATLQuilletModule::Invoke(std::int32_t dispid,
                                       std::span<const platform::DispatchValue> args) {
  for (const SinkEntry& entry : kSinkMap) {
    if (entry.dispid != dispid)
      continue;
    if (entry.jobHandler == nullptr) {
      OnIgnoredEvent();
      return S_OK;
    }
    // The job id comes first, converted to the driver's declared type by the adapter; an
    // event that does not carry one is dropped, as one whose parameters cannot be read.
    const auto* jobId = args.empty() ? nullptr : std::get_if<std::int32_t>(&args[0]);
    if (jobId == nullptr)
      return S_OK;
    if (handling_) {
      held_.push_back(HeldEvent{entry.jobHandler, *jobId});
      return S_OK;
    }
    handling_ = true;
    (this->*entry.jobHandler)(*jobId);
    HandleEventsFromInsideCalls();
    handling_ = false;
    return S_OK;
  }
  return S_OK;
}

void CATLQuilletModule::HandleEventsFromInsideCalls() {
  if (passing_)
    return;
  passing_ = true;
  std::size_t handled = 0;
  while (!held_.empty()) {
    // A run that is quitting has its outcome; the driver's answers to it change nothing.
    if (app == nullptr || app->quitting) {
      held_.clear();
      break;
    }
    if (handled == MAX_EVENTS_FROM_INSIDE_CALLS) {
      held_.clear();
      Report(app->ports.console,
             "Error: The printer driver keeps firing events from inside the module's calls\n");
      SetStatus(*app, Error, nullptr);
      app->Quit(-1);  // EXIT POINT
      break;
    }
    const HeldEvent event = held_.front();
    held_.pop_front();
    ++handled;
    (this->*event.handler)(event.jobId);
  }
  passing_ = false;
}

void CATLQuilletModule::OnStartDocPost(std::int32_t jobId) {
  if (app == nullptr)
    return;
  if (app->jobs.erase(jobId) > 0) {
    Report(app->ports.console,
           "Error: Receiving StartDocPost event for same print job more than once is an error. "
           "JobID: %d\n",
           jobId);
  }
  app->jobs.emplace(jobId, std::make_shared<QuilletApp::PrintJob>(QuilletApp::PrintJob{jobId, 0}));
  ++app->jobsStarted;
  if (app->settings.getOutputPdfInmemory != 0) {
    FetchJobData(*app, jobId, app->jobInfoBuffer.get(), 0);
  } else if (app->settings.outputFile[0] == u'\0') {
    Report(app->ports.console,
           "Error: No output file (setting 'output-file') for print job was specified\n");
  }
}

void CATLQuilletModule::OnJobFinished(std::int32_t jobId) {
  if (app == nullptr)
    return;
  EndJob(*app, jobId, Done, 0);  // EXIT POINT when it was the last job
}

void CATLQuilletModule::OnPagePrinted(std::int32_t jobId) {
  if (app == nullptr)
    return;
  const auto entry = app->jobs.find(jobId);
  if (entry == app->jobs.end())
    return ReportUntrackedJob(*app, jobId);
  ++entry->second->pagesPrinted;
  SetStatus(*app, Info, entry->second.get());
}

void CATLQuilletModule::OnJobData(std::int32_t jobId) {
  if (app == nullptr)
    return;
  if (!app->jobInfoBuffer)
    app->jobInfoBuffer = std::make_unique<std::uint8_t[]>(JOB_INFO_BUFFER_SIZE);
  const std::int32_t count =
      FetchJobData(*app, jobId, app->jobInfoBuffer.get(), JOB_INFO_BUFFER_SIZE);
  if (count <= 0)
    return;
  if (app->jobs.contains(jobId))
    return;
  ReportUntrackedJob(*app, jobId);
}

void CATLQuilletModule::OnJobCancelled(std::int32_t jobId) {
  if (app == nullptr)
    return;
  if (app->jobs.contains(jobId))
    ReportWhyTheJobWasGivenUp(*app, jobId);
  EndJob(*app, jobId, Cancelled, -1);  // EXIT POINT when it was the last job
}

CATLQuilletModule& QuilletModuleObject() {
  static CATLQuilletModule module;
  return module;
}

}  // namespace quillet_core
