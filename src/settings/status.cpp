#include "settings/status.h"

#include <cstddef>
#include <cstring>

#include "app/report.h"

namespace quillet_core {

using quillet_protocol::Info;
using quillet_protocol::JobStatus;
using quillet_protocol::ModuleSettings;
using quillet_protocol::SETTINGS_MAGIC;
using quillet_protocol::StatusWideName;

namespace {

// Writes a 32-bit field of the shared record; the record may be unaligned.
void WriteField(std::byte* record, std::size_t offset, std::int32_t value) {
  std::memcpy(record + offset, &value, sizeof value);
}

}  // namespace

bool SetStatus(QuilletApp& app, JobStatus status, const QuilletApp::PrintJob* job) {
  app.lastActivityTicks = app.ports.clock.NowTicks();
  return app.sharedMem.RunLocked([&] {
    std::byte* record = app.sharedMem.Record();
    if (record == nullptr || std::memcmp(record + offsetof(ModuleSettings, magic), SETTINGS_MAGIC,
                                         sizeof SETTINGS_MAGIC) != 0) {
      return true;  // a record we may not write: the step still ran
    }
    WriteField(record, offsetof(ModuleSettings, status), status);
    const std::u16string_view name = StatusWideName(status);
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

}  // namespace quillet_core
