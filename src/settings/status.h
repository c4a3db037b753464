// Status reporting: status, job id and pages printed written into the shared record.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/quillet_app.h"
#include "protocol/job_status.h"

namespace quillet_core {

// Stamps the activity time, then (under the region's lock) writes the status, and the job's id
// and page count when a job is given, into the shared record, echoing statuses above Info.
// False when the lock cannot be had.
bool SetStatus(QuilletApp& app, quillet_protocol::JobStatus status,
               const QuilletApp::PrintJob* job);

}  // namespace quillet_core
