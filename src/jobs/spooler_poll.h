// The spooler poll: ends a run whose tracked jobs have all vanished from the spooler.
#pragma once

namespace quillet_core {

class QuilletApp;

// Asks the spooler whether any tracked job still exists; when none does, or the printer cannot
// be opened, the run ends with InactivityTimeout.
void PollSpoolerJobs(QuilletApp& app);

}  // namespace quillet_core
