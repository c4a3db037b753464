#include "settings/status.h"

#include <cstddef>
#include <cstring>

#include "app/report.h"

namespace quillet_impl {

namespace {

struct StatusNames {
  std::string_view narrow;
  std::u16string_view wide;
};

// Indexed by the JobStatus value.
constexpr StatusNames STATUS_NAMES[] = {
    {"StatusNone", u"StatusNone"},
    {"Info", u"Info"},
    {"ReadyToPrint", u"ReadyToPrint"},
    {"Done", u"Done"},
    {"Error", u"Error"},
    {"Cancelled", u"Cancelled"},
    {"InactivityTimeout", u"InactivityTimeout"},
};

// The table's entry for `status`, or an "Unknown" entry for a value outside it.
const StatusNames& NamesOf(JobStatus status) {
  static constexpr StatusNames unknown{"Unknown", u"Unknown"};
  if (status < 0 || static_cast<std::size_t>(status) >= std::size(STATUS_NAMES))
    return unknown;
  return STATUS_NAMES[status];
}

// Writes a 32-bit field of the shared record; the record may be unaligned.
void WriteField(std::byte* record, std::size_t offset, std::int32_t value) {
  std::memcpy(record + offset, &value, sizeof value);
}

}  // namespace

std::string_view StatusName(JobStatus status) {
  return NamesOf(status).narrow;
}

bool SetStatus(QuilletApp& app, JobStatus status, const QuilletApp::PrintJob* job) {
  app.lastActivityTicks = app.ports.clock.NowTicks();
  return app.sharedMem.RunLocked([&] {
    std::byte* record = app.sharedMem.Record();
    if (record == nullptr || std::memcmp(record + offsetof(ModuleSettings, magic), SETTINGS_MAGIC,
                                         sizeof SETTINGS_MAGIC) != 0) {
      return true;  // a record we may not write: the step still ran
    }
    WriteField(record, offsetof(ModuleSettings, status), status);
    const std::u16string_view name = NamesOf(status).wide;
    if (job != nullptr) {
      WriteField(record, offsetof(ModuleSettings, jobId), job->jobId);
      WriteField(record, offsetof(ModuleSettings, pagesPrinted), job->pagesPrinted);
      if (status > Info) {
        Report(app.ports.console, "Status: %s, JobID: %d, Pages printed: %d\n", name, job->jobId,
               job->pagesPrinted);
      }
    } else if (status > Info) {
      Report(app.ports.console, "Status: %s\n", name);
    }
    return true;
  });
}

}  // namespace quillet_impl
