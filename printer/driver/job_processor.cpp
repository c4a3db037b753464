#include "job_processor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/errno_reason.h"
#include "layout/layout_library.h"
#include "output_file.h"
#include "protocol/dispids.h"

namespace quillet_printer {
namespace {

namespace id = quillet_protocol::dispid;

// The largest job stream the driver keeps; a bigger one is cancelled rather than filling the
// temporary folder, or the memory the layout's copy of the PDF takes.
constexpr std::size_t MAX_JOB_BYTES = std::size_t{1} << 30;

}  // namespace

JobProcessor::JobProcessor(FireEvent fire, CurrentSettings settings, ConfirmJob confirm)
    : fire_(std::move(fire)), settings_(std::move(settings)), confirm_(std::move(confirm)) {}

void JobProcessor::Handle(const JobEvent& event) {
  if (const auto* started = std::get_if<JobStarted>(&event)) {
    Started(*started);
  } else if (const auto* data = std::get_if<JobData>(&event)) {
    Data(*data);
  } else if (const auto* finished = std::get_if<JobFinished>(&event)) {
    Finished(finished->jobId);
  } else if (const auto* broken = std::get_if<JobBroken>(&event)) {
    Broken(broken->jobId,
           "the job's stream broke off (the job was cancelled, or its backend "
           "ended early)");
  }
}

void JobProcessor::Started(const JobStarted& event) {
  // A stream that begins again for the same job starts the job afresh.
  failures_.erase(event.jobId);
  Job& job = jobs_[event.jobId];
  job = Job{};
  // Taken once per job, so a setting changed while the stream is arriving affects only later jobs.
  job.settings = settings_();
  // A failed open does not end the job: Data then ignores its bytes and Finished reports the
  // failure.
  if (!job.data.Open(job.failure))
    job.failure = "the job's stream could not be kept: " + job.failure;
  // Fired last, because the handler may call Clear, after which `job` refers to nothing.
  Fire(id::EVENT_START_DOC_POST, event.jobId);
}

void JobProcessor::Data(const JobData& event) {
  const auto found = jobs_.find(event.jobId);
  if (found == jobs_.end())
    return;
  Job& job = found->second;
  if (!job.failure.empty())
    return;
  if (job.data.size() + event.bytes.size() > MAX_JOB_BYTES) {
    job.failure = "the job's PDF is larger than " + std::to_string(MAX_JOB_BYTES >> 20) + " MiB";
    job.data = JobSpoolFile();
    return;
  }
  if (!job.data.Append(event.bytes, job.failure)) {
    job.failure = "the job's stream could not be kept: " + job.failure;
    job.data = JobSpoolFile();
    return;
  }
  job.pagesSeen.Feed(
      std::string_view(reinterpret_cast<const char*>(event.bytes.data()), event.bytes.size()));
  TellSheetsSeen(event.jobId);
}

void JobProcessor::TellSheetsSeen(std::int32_t jobId) {
  for (;;) {
    // Looked up again each time: an event's handler may call back into the driver.
    const auto found = jobs_.find(jobId);
    if (found == jobs_.end())
      return;
    Job& job = found->second;
    const LayoutSettings& layout = job.settings.layout;
    // A grid puts rows x columns pages on a sheet; every other layout one. Only whole sheets
    // count here, so that no more are told than the PDF will have; and a page counts once the
    // next one has begun, since the last one may still be cut off (a job whose stream breaks,
    // or whose PDF fails, after its first page has no page event).
    const int perSheet =
        layout.scaleOption == 3 ? std::max(1, layout.rows) * std::max(1, layout.columns) : 1;
    const int pagesWhole = std::max(0, job.pagesSeen.count() - 1);
    if (job.sheetsTold >= pagesWhole / perSheet)
      return;
    ++job.sheetsTold;
    if (!Fire(id::EVENT_PAGE_PRINTED, jobId))
      return;
  }
}

void JobProcessor::Finished(std::int32_t jobId) {
  const auto found = jobs_.find(jobId);
  if (found == jobs_.end()) {
    confirm_(jobId, false, "the job's stream was not taken");
    return;
  }
  Job job = std::move(found->second);
  jobs_.erase(found);

  std::string failure = job.failure;
  LayoutResult laidOut;
  if (failure.empty() && job.settings.inMemory) {
    LayOutInMemory(job, laidOut, failure);
  } else if (failure.empty() && job.settings.outputFile.empty()) {
    failure = "no output file is set (property 10)";
  } else if (failure.empty()) {
    LayOutToTheOutputFile(job, laidOut, failure);
  }
  job.data = JobSpoolFile();
  // The backend reports the job done to CUPS only now that its PDF is on disk or in memory.
  confirm_(jobId, failure.empty(), failure);
  if (!failure.empty()) {
    End(jobId, true, false, failure);
    Fire(id::EVENT_JOB_CANCELLED, jobId);
    return;
  }

  const int pages = laidOut.pages;
  if (job.settings.inMemory)
    kept_[jobId] = Kept{std::move(laidOut.pdf), 0};
  End(jobId, true, true, "");
  for (int page = job.sheetsTold; page < pages; ++page) {
    if (!Fire(id::EVENT_PAGE_PRINTED, jobId))
      return;
  }
  if (job.settings.inMemory && !Fire(id::EVENT_JOB_DATA, jobId))
    return;
  Fire(id::EVENT_JOB_FINISHED, jobId);
}

void JobProcessor::LayOutInMemory(Job& job, LayoutResult& laidOut, std::string& failure) {
  if (!LayOutPdfFileThroughLibrary(job.data.path(), job.settings.layout, laidOut, failure)) {
    failure = "the job's PDF could not be laid out: " + failure;
    return;
  }
  // A document that goes out as it came is the kept stream itself.
  if (laidOut.unchanged) {
    // Map reports an error only through `failure`, so that must be empty here, as Finished sees
    // to. The bytes are copied because Finished drops the spool file right after the layout.
    const std::string_view pdf = job.data.Map(failure);
    if (!failure.empty())
      failure = "the job's stream could not be read back: " + failure;
    else
      laidOut.pdf.assign(pdf);
  }
}

void JobProcessor::LayOutToTheOutputFile(Job& job, LayoutResult& laidOut, std::string& failure) {
  // The layout reads the kept stream and writes the output file as it goes: no copy of the
  // document in memory, and the file appears only whole.
  OutputFile file;
  if (!file.Open(job.settings.outputFile, failure)) {
    failure = "the PDF could not be written: " + failure;
    return;
  }
  // fclose closes the descriptor it was given, so the stream gets a duplicate; `file` still needs
  // its own for CopyTo and Commit.
  const int fd = ::dup(file.fd());
  std::FILE* out = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (out == nullptr) {
    if (fd >= 0)
      ::close(fd);
    failure = "the PDF could not be written: " + quillet_common::SystemError("cannot open it");
    return;
  }
  const bool laid =
      LayOutPdfFileToThroughLibrary(job.data.path(), job.settings.layout, out, laidOut, failure);
  // Has to be read before fclose, after which `out` may no longer be used. It decides whether a
  // failed layout is blamed on the writing or on the job's PDF.
  const bool writeFailed = std::ferror(out) != 0;
  // Closing writes out what is still buffered, so a full disk may show only here.
  const bool closed = std::fclose(out) == 0;
  if (!laid) {
    failure =
        (writeFailed ? "the PDF could not be written: " : "the job's PDF could not be laid out: ") +
        failure;
  } else if (!closed) {
    failure = "the PDF could not be written: " +
              quillet_common::SystemError("cannot write " + job.settings.outputFile);
  } else if (laidOut.unchanged && !job.data.CopyTo(file.fd(), failure)) {
    // A document that goes out as it came is copied from the kept stream, file to file.
    failure = "the PDF could not be written: " + failure;
  } else if (!file.Commit(failure)) {
    failure = "the PDF could not be written: " + failure;
  }
}

void JobProcessor::Broken(std::int32_t jobId, const std::string& reason) {
  const auto found = jobs_.find(jobId);
  if (found == jobs_.end()) {
    // The stream broke inside its header: the job was never announced, so nothing is fired.
    End(jobId, false, false, reason);
    return;
  }
  jobs_.erase(found);
  End(jobId, true, false, reason);
  Fire(id::EVENT_JOB_CANCELLED, jobId);
}

void JobProcessor::Watch(std::int32_t jobId) {
  // Call this before the job ends: an earlier end is not kept for TakeEnd. An end left over from
  // an older watch of the same id is dropped, so that it can't be taken for the new one.
  watched_.insert(jobId);
  ends_.erase(jobId);
}

void JobProcessor::Forget(std::int32_t jobId) {
  watched_.erase(jobId);
  ends_.erase(jobId);
}

std::optional<JobEnd> JobProcessor::TakeEnd(std::int32_t jobId) {
  const auto found = ends_.find(jobId);
  // Empty both while the job is still going and when it isn't watched, so the result alone does
  // not tell the two apart.
  if (found == ends_.end())
    return std::nullopt;
  JobEnd end = std::move(found->second);
  ends_.erase(found);
  watched_.erase(jobId);
  return end;
}

bool JobProcessor::Streaming(std::int32_t jobId) const {
  return jobs_.count(jobId) != 0;
}

void JobProcessor::Abandon(std::int32_t jobId, const std::string& reason) {
  Broken(jobId, reason);
}

std::int32_t JobProcessor::HandOut(std::int32_t jobId, std::uint8_t* buffer, std::int32_t size) {
  const auto found = kept_.find(jobId);
  if (found == kept_.end() || size < 0)
    return 0;
  Kept& kept = found->second;
  // Asks for the full size, however much was already handed out, and moves nothing; it is capped
  // at the largest 32-bit value.
  if (size == 0) {
    return static_cast<std::int32_t>(
        std::min<std::size_t>(kept.pdf.size(), std::numeric_limits<std::int32_t>::max()));
  }
  if (buffer == nullptr)
    return 0;
  // With a PDF of 250 bytes and a `size` of 100, successive calls return 100, 100 and 50. The last
  // one drops the entry, so the next returns 0.
  const std::size_t count =
      std::min(kept.pdf.size() - kept.handedOut, static_cast<std::size_t>(size));
  std::memcpy(buffer, kept.pdf.data() + kept.handedOut, count);
  kept.handedOut += count;
  // `kept` refers into the erased entry, so it must not be used after this.
  if (kept.handedOut == kept.pdf.size())
    kept_.erase(found);
  return static_cast<std::int32_t>(count);
}

bool JobProcessor::HasData(std::int32_t jobId) const {
  return kept_.count(jobId) != 0;
}

void JobProcessor::Clear() {
  jobs_.clear();
  kept_.clear();
  watched_.clear();
  ends_.clear();
  failures_.clear();
  // Tells a Fire further up the call stack that the job it was reporting is gone.
  ++generation_;
}

void JobProcessor::End(std::int32_t jobId, bool started, bool written, const std::string& failure) {
  // A watcher gets any end, good or bad. Without one only the failure of a started job is kept; a
  // success, or a stream that broke before its start, leaves nothing.
  if (watched_.count(jobId) != 0) {
    ends_[jobId] = JobEnd{started, written, failure};
  } else if (started && !written) {
    failures_[jobId] = failure;
  }
}

std::string JobProcessor::TakeFailure(std::int32_t jobId) {
  const auto found = failures_.find(jobId);
  if (found == failures_.end())
    return "";
  std::string failure = std::move(found->second);
  failures_.erase(found);
  return failure;
}

bool JobProcessor::Fire(std::int32_t dispid, std::int32_t jobId) {
  // Compared again after the callback, so a handler may clear the processor but must not destroy
  // it.
  const std::uint64_t generation = generation_;
  fire_(dispid, jobId);
  return generation == generation_;
}

}  // namespace quillet_printer
