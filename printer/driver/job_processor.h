// Turns the job streams that reach the driver into the driver's events: each job's stream is
// kept in a temporary file as it arrives; its PDF is laid out with the settings in force when its
// stream began, then written to the output file or kept in memory for DISPID 124.
//
// Events, each with the job id: 2 when a stream begins; 6 once per sheet of the PDF: while the
// stream comes in, for each sheet that its pages seen so far fill, each page once the next one
// has begun (page_object_counter.h), and when it
// ends whole, for the sheets of the written PDF not told yet; then (in memory only) 8, then 4; 9
// when the stream breaks, or the PDF cannot be laid out or written. A job whose stream broke
// before it began gets no event.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "job_spool_file.h"
#include "layout/pdf_layout.h"
#include "page_object_counter.h"
#include "spool/job_stream.h"

namespace quillet_printer {

// Where and how a job's PDF goes, fixed when its stream begins.
struct JobOutputSettings {
  LayoutSettings layout;
  std::string outputFile;  // UTF-8; empty: none
  bool inMemory = false;
};

// How a job ended, for whoever waits for it.
struct JobEnd {
  bool started = false;  // event 2 was fired
  bool written = false;  // the PDF was delivered and event 4 fired
  std::string failure;   // why not, when not
};

class JobProcessor {
 public:
  using FireEvent = std::function<void(std::int32_t dispid, std::int32_t jobId)>;
  using CurrentSettings = std::function<JobOutputSettings()>;
  // Tells the job's backend whether its output was written (on disk, or kept in memory), before
  // the job's events are fired.
  using ConfirmJob =
      std::function<void(std::int32_t jobId, bool written, const std::string& failure)>;

  JobProcessor(FireEvent fire, CurrentSettings settings, ConfirmJob confirm);

  // Handles one event of the job listener, firing the driver events it leads to. The events'
  // handlers may call back into the driver, Clear included.
  void Handle(const JobEvent& event);

  // Remembers how job `jobId` ends, for TakeEnd; Forget drops that again.
  void Watch(std::int32_t jobId);
  void Forget(std::int32_t jobId);
  // The end of a watched job, once it has ended (then it is no longer watched).
  std::optional<JobEnd> TakeEnd(std::int32_t jobId);
  // Whether the job's stream has begun and not yet ended.
  bool Streaming(std::int32_t jobId) const;
  // Ends a job whose stream will never end, as a broken one, with `reason`.
  void Abandon(std::int32_t jobId, const std::string& reason);

  // Hands out the next piece of the job's in-memory PDF, at most `size` bytes: the number of
  // bytes written into `buffer`, 0 when all was handed out or the job has none. With `size` 0
  // the PDF's total size, nothing handed out. The PDF is dropped once handed out whole.
  std::int32_t HandOut(std::int32_t jobId, std::uint8_t* buffer, std::int32_t size);
  // Whether the job has in-memory PDF bytes left.
  bool HasData(std::int32_t jobId) const;

  // Why the job was given up (event 9), for the module to tell (DISPID 125); empty when it was
  // not, or when whoever waited for it (Watch) was told. Handed out once.
  std::string TakeFailure(std::int32_t jobId);

  // Drops every job, in-memory PDF and watch; an event being handled fires nothing more.
  void Clear();

 private:
  struct Job {
    JobOutputSettings settings;
    JobSpoolFile data;    // the stream so far
    std::string failure;  // why the stream cannot become a PDF, once that is known
    PageObjectCounter pagesSeen;
    int sheetsTold = 0;  // page events fired so far
  };
  // Fires the page events for the sheets that the pages seen so far fill.
  void TellSheetsSeen(std::int32_t jobId);
  struct Kept {
    std::string pdf;
    std::size_t handedOut = 0;
  };

  void Started(const JobStarted& event);
  void Data(const JobData& event);
  void Finished(std::int32_t jobId);
  void Broken(std::int32_t jobId, const std::string& reason);
  // Lays a finished job's PDF out into memory (kept for DISPID 124), or straight into its output
  // file; `failure` says why not.
  void LayOutInMemory(Job& job, LayoutResult& laidOut, std::string& failure);
  void LayOutToTheOutputFile(Job& job, LayoutResult& laidOut, std::string& failure);
  // Records the end of a watched job; an unwatched one's failure is kept for TakeFailure.
  void End(std::int32_t jobId, bool started, bool written, const std::string& failure);
  // Fires one event; false when the processor was cleared meanwhile.
  bool Fire(std::int32_t dispid, std::int32_t jobId);

  FireEvent fire_;
  CurrentSettings settings_;
  ConfirmJob confirm_;
  std::map<std::int32_t, Job> jobs_;
  std::map<std::int32_t, Kept> kept_;
  std::set<std::int32_t> watched_;
  std::map<std::int32_t, JobEnd> ends_;
  std::map<std::int32_t, std::string> failures_;  // of given-up jobs nobody waited for
  std::uint64_t generation_ = 0;
};

}  // namespace quillet_printer
