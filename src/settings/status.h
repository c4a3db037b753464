// Status reporting: status, job id and pages printed written into the shared record.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/quillet_app.h"

namespace quillet_impl {

enum JobStatus : std::int32_t {
  StatusNone = 0,
  Info = 1,
  ReadyToPrint = 2,
  Done = 3,
  Error = 4,
  Cancelled = 5,
  InactivityTimeout = 6,
};

// The status's name as the console lines show it.
std::string_view StatusName(JobStatus status);

// Stamps the activity time, then (under the region's lock) writes the status, and the job's id
// and page count when a job is given, into the shared record, echoing statuses above Info.
// False when the lock cannot be had.
bool SetStatus(QuilletApp& app, JobStatus status, const QuilletApp::PrintJob* job);

}  // namespace quillet_impl
