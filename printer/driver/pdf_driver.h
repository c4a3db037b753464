// The PDF printer's driver object: the control interface the module calls by DISPID, its
// printer session with the job listener, and its events.
//
// Calls and what they do:
//   27 (printer name)  begins a session: listens for the jobs of the printer's CUPS queue and
//                      has the host watch the listener; the settings start as the user stored
//                      them (else the defaults). A session that was open ends first.
//   18                 the settings back to their defaults.
//   17                 the page settings put since take effect for the jobs that begin after it
//                      and are stored in the user's settings file; BOOL false when they could
//                      not be stored (they are in effect all the same).
//   30 (BOOL)          true: jobs that other programs print to the queue come here; false: not.
//   40 (path)          prints the file to the queue and returns when its job has ended, having
//                      fired the job's events; fails with a description when the job did not
//                      become a PDF.
//   124 (job, buffer, size)  the next piece of a job's in-memory PDF (see JobProcessor).
//   26                 ends the session.
// Properties (put and get with their types): the page settings 4, 5, 6, 7, 12, 13, 93 to 99 and
// 60 and 123 take effect with 17; the output file 10 and the in-memory switch 127 at once.
// Events 1 to 9 each carry one I4, the job id; they are fired on the module's thread only,
// inside a call or from the watched descriptor's callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cups_job.h"
#include "driver_properties.h"
#include "job_processor.h"
#include "launch_destination.h"
#include "protocol/driver_abi.h"
#include "spool/job_stream.h"

namespace quillet_printer {

class PdfDriver : public qdrv_object {
 public:
  // `table` is the C ABI's function table for this object; `host` outlives it.
  PdfDriver(const qdrv_object_vtbl* table, const qdrv_host& host);
  ~PdfDriver();
  PdfDriver(const PdfDriver&) = delete;
  PdfDriver& operator=(const PdfDriver&) = delete;

  // How many objects live now.
  static int LiveObjects();

  // Drops the host's reference: the object goes now, or once the call or callback it is in
  // returns.
  void Release();

  // A dispatch call; a failure comes with a description in `error`.
  std::int32_t Invoke(std::int32_t dispid, std::int32_t kind, const qdrv_value* args,
                      std::int32_t count, qdrv_value* result, std::string& error);

  std::int32_t Advise(const qdrv_guid* interfaceId, const qdrv_event_sink* sink,
                      std::uint32_t* cookie);
  std::int32_t Unadvise(const qdrv_guid* interfaceId, std::uint32_t cookie);

 private:
  struct Session {
    std::u16string printerName;
    std::string queue;
    std::unique_ptr<JobListener> listener;
    bool claimsAllJobs = false;  // method 30 asked for the jobs others print
  };
  struct Connection {
    std::uint32_t cookie = 0;
    qdrv_event_sink sink{};
  };
  // Counts the calls and callbacks in progress, and frees a released object after the last.
  class EntryScope;

  std::int32_t PutProperty(const PropertyInfo& property, const qdrv_value* args, std::int32_t count,
                           std::string& error);
  std::int32_t GetProperty(const PropertyInfo& property, std::int32_t count, qdrv_value* result);
  std::int32_t CallMethod(std::int32_t dispid, const qdrv_value* args, std::int32_t count,
                          qdrv_value* result, std::string& error);

  std::int32_t BeginSession(const qdrv_value& name, std::string& error);
  bool EndSession();
  bool ApplySettings();
  std::int32_t ClaimJobs(const qdrv_value& on, std::string& error);
  // Takes this session's secret out of the process's environment, when it is still there.
  void WithdrawSecret();
  // Whether this session's secret has gone to a launched command, so that a job reaching the
  // listener without it is not this conversion's.
  bool RefusesOutsideJobs() const;
  std::int32_t BatchConvert(const qdrv_value& path, qdrv_value* result, std::string& error);
  // Follows job `jobId` of `cups`, pumping the listener, until its stream has been handled or
  // CUPS has ended it without one; S_OK when its PDF was delivered.
  std::int32_t AwaitJob(CupsQueue& cups, const std::string& queue, std::int32_t jobId,
                        const std::string& path, std::string& error);
  // Gives up on job `jobId`: cancels it in CUPS, drops its claim, and reports a stream that
  // had begun as cancelled.
  void GiveUpJob(CupsQueue& cups, std::int32_t jobId, const std::string& reason);
  // Waits up to `timeoutMs` for the listener to be readable and pumps it; false when nothing
  // was ready.
  bool WaitAndPump(int timeoutMs);
  std::int32_t HandOutJobData(const qdrv_value* args, qdrv_value* result, std::string& error);
  // Method 125: why the job was given up, as text (empty: no reason, or told already).
  std::int32_t HandOutJobFailure(const qdrv_value& jobValue, qdrv_value* result);

  // The watched listener became readable: pumps it once and handles its events.
  static void ListenerReady(void* self);
  // Pumps the listener once; false when the session ended while its events were handled.
  bool PumpListener();

  // Fires event `dispid` with the job id at every connected sink.
  void Fire(std::int32_t dispid, std::int32_t jobId);
  // What a job that begins now is written with.
  JobOutputSettings CurrentOutputSettings() const;

  const qdrv_host& host_;
  PropertyValues values_;   // what gets return, put changes
  PropertyValues applied_;  // the page settings in force (as of the last 17 or 18)
  std::optional<Session> session_;
  std::uint64_t sessionNumber_ = 0;  // counts sessions begun and ended
  JobProcessor jobs_;
  // While the session claims its user's jobs: what launched commands print to.
  LaunchDestination launchDestination_;
  std::vector<Connection> connections_;
  std::uint32_t nextCookie_ = 1;
  int depth_ = 0;
  bool released_ = false;
  bool converting_ = false;
};

}  // namespace quillet_printer
