// Ends of a run decided here:
//   -1  jobs are tracked but the spooler knows none of them, or the printer is gone
#include "jobs/spooler_poll.h"

#include "app/quillet_app.h"
#include "jobs/quillet_module.h"
#include "settings/status.h"

namespace quillet_core {

using quillet_protocol::FieldText;
using quillet_protocol::InactivityTimeout;

void PollSpoolerJobs(QuilletApp& app) {
  if (app.jobs.empty())
    return;
  if (auto printer = app.ports.spooler.Open(FieldText(app.settings.printerName))) {
    for (const auto& [jobId, job] : app.jobs) {
      if (printer->JobExists(job->jobId))
        return;  // the run goes on
    }
  }
  SetStatus(app, InactivityTimeout, nullptr);
  app.module.app = nullptr;
  app.Quit(-1);  // EXIT POINT
}

}  // namespace quillet_core
