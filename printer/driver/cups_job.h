// Printing a file to a CUPS queue with libcups, and following the job's state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillet_printer {

// A job's state as CUPS reports it.
struct CupsJobState {
  bool known = false;   // false: CUPS has no such job (any more)
  int state = 0;        // IPP job-state: 3 pending, 4 held, 5 processing, 6 stopped, 7..9 ended
  std::string reasons;  // job-state-reasons, comma separated
  std::string message;  // job-state-message
  std::string printerMessage;  // job-printer-state-message: the last words of its filters and
                               // backend
  bool queueStopped = false;   // a pending job's queue is stopped (printer-state 5)
};

// Whether the job has ended (cancelled, aborted, completed or unknown).
bool HasEnded(const CupsJobState& state);
// Whether the job cannot go on without someone's action: held, stopped, or waiting on a
// stopped printer.
bool IsStuck(const CupsJobState& state);
// The state in words, e.g. "aborted (reasons: job-canceled-at-device; message: ...; printer
// said: ...)".
std::string DescribeJobState(const CupsJobState& state);

// A connection to the scheduler for one queue.
class CupsQueue {
 public:
  // Connects to the queue's scheduler; null with `error` set when that fails. The queue itself
  // is not asked for: a job of a queue that is not there fails to be created.
  static std::unique_ptr<CupsQueue> Open(const std::string& queue, std::string& error);
  ~CupsQueue();
  CupsQueue(const CupsQueue&) = delete;
  CupsQueue& operator=(const CupsQueue&) = delete;

  // Creates a job titled `title` with the job-uuid `uuid` (a "urn:uuid:" URI), calls `claim`
  // with its id before any of the document is sent (a false from it cancels the job), then sends
  // the file at `path` as a document of the MIME type `format`, or for CUPS to type when that is
  // "", to convert. What CUPS typesets itself (text, images,
  // PostScript that names no page size) it typesets for `media` (see MediaFor) under the options
  // that keep it from cutting, enlarging or turning anything; a PDF reaches the driver as it is.
  // With `mediaIsPrintable` the media already leaves the margins the host asked for, so text gets
  // no margins of its own on top. `jobId` is set as soon as the job exists (0 before); on failure a
  // created job is cancelled again and `error` says why.
  bool Print(const std::string& path, const std::string& format, const std::string& title,
             const std::string& uuid, const std::string& media, bool mediaIsPrintable,
             const std::function<bool(std::int32_t)>& claim, std::int32_t& jobId,
             std::string& error);
  // The queue's name for media of `width` x `height` points: the PWG name of a standard size
  // that the queue's PPD has (such as "iso_a4_210x297mm"), else a custom size such as
  // "Custom.595.3x420.0" (each side limited to the 36 to 14400 points the PPD allows). The PPD
  // is the installer's, whose sizes the build knows: CUPS is not asked.
  static std::string MediaFor(double width, double height);
  // Asks for the job's state (IPP Get-Job-Attributes); false with `error` when CUPS does not
  // answer.
  bool QueryJob(std::int32_t jobId, CupsJobState& state, std::string& error);
  // Cancels the job, whatever it is doing.
  void CancelJob(std::int32_t jobId);

 private:
  struct Handles;
  explicit CupsQueue(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace quillet_printer
