// The job stream's wire format, as a pure parser and encoder: bytes in, events out, no I/O.
//
// Backend to listener (all integers 4-byte big-endian unsigned):
//   "QUILLET-JOB 3\n"                         magic line with the protocol version
//   5 fields, each: length, then that many bytes
//     job id (decimal ASCII, 1..2147483647; at most 10 bytes), user name, title, options (the
//     option string CUPS gave the backend), route (how the backend matched the job to this
//     listener: "job", "secret" or "user", see printer/spool/job_stream.h); user, title and
//     options at most MAX_FIELD_BYTES, route at most MAX_ROUTE_BYTES
//   then, only once the listener has said "TAKE":
//   chunks, each: length (1..MAX_CHUNK_BYTES), then that many bytes of the PDF
//   end marker: a chunk length of 0
// Listener to backend, as soon as the header is in: "TAKE\n", or "PASS\n" for a job that is
// not this listener's after all (it then closes; the backend offers the job to its next claim,
// as it does when a listener closes without either line). Once the job's output is written (on
// disk, or kept in memory for the host): "OK\n"; when it could not be written, or the listener
// does not take the job after all: "FAILED <reason>\n" (reason without line breaks, the whole
// line at most MAX_REPLY_BYTES). The listener then closes. A stream that closes, or breaks the
// format, before its end marker is a broken job; a backend that gets no reply line fails its
// job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet_protocol {

inline constexpr std::string_view JOB_STREAM_MAGIC = "QUILLET-JOB 3\n";
inline constexpr std::string_view JOB_STREAM_TAKE = "TAKE\n";
inline constexpr std::string_view JOB_STREAM_PASS = "PASS\n";
inline constexpr std::string_view JOB_STREAM_ACK = "OK\n";
inline constexpr std::string_view JOB_STREAM_FAILED = "FAILED ";
inline constexpr std::size_t MAX_CHUNK_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_FIELD_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_JOB_ID_BYTES = 10;
inline constexpr std::size_t MAX_ROUTE_BYTES = 16;
inline constexpr std::size_t MAX_REPLY_BYTES = 1024;

// The routes a job reaches a listener by.
inline constexpr std::string_view ROUTE_JOB = "job";        // its id and job-uuid were claimed
inline constexpr std::string_view ROUTE_SECRET = "secret";  // it carried the listener's secret
inline constexpr std::string_view ROUTE_USER = "user";      // an outside job of the user

// A job stream began: its header arrived whole.
struct JobStarted {
  std::int32_t jobId = 0;
  std::string user;
  std::string title;
  std::string options;
  std::string route;
};
// The next bytes of a job's PDF, in order.
struct JobData {
  std::int32_t jobId = 0;
  std::vector<std::uint8_t> bytes;
};
// The end marker arrived: the job's PDF is complete; the listener awaits its output's fate.
struct JobFinished {
  std::int32_t jobId = 0;
};
// The stream ended without its end marker (the job was cancelled, or its backend died). It may
// come without JobStarted when the stream broke inside the header after the job id.
struct JobBroken {
  std::int32_t jobId = 0;
};
using JobEvent = std::variant<JobStarted, JobData, JobFinished, JobBroken>;

// The job id an event is about.
std::int32_t JobIdOf(const JobEvent& event);

// Parses one stream, backend to listener, fed in pieces of any size.
class JobStreamParser {
 public:
  // Parses the next bytes into events (PDF bytes of one call merge into one JobData). False on a
  // format error; then the parser stays failed. Bytes after the end marker are ignored.
  bool Feed(const std::uint8_t* bytes, std::size_t count, std::vector<JobEvent>& events);
  // Whether the end marker has arrived.
  bool ended() const { return stage_ == Stage::Ended; }
  // The job's id, once the first field is in (else 0).
  std::int32_t jobId() const { return jobId_; }

 private:
  enum class Stage { Magic, FieldLength, FieldBody, ChunkLength, ChunkBody, Ended, Failed };
  Stage stage_ = Stage::Magic;
  std::string pending_;     // bytes of the magic line or of a length, so far
  int field_ = 0;           // the header field being read
  std::uint32_t left_ = 0;  // bytes of the current field or chunk still to come
  std::string fields_[5];
  std::int32_t jobId_ = 0;
};

// What the backend sends before the PDF: magic line and fields. Empty when a field is too long
// or the job id is not positive.
std::string EncodeJobHeader(std::int32_t jobId, std::string_view user, std::string_view title,
                            std::string_view options, std::string_view route);
// One chunk's length (0: the end marker).
void AppendChunkLength(std::string& out, std::uint32_t length);

// The listener's reply: "OK\n", or "FAILED <reason>\n" with line breaks in the reason made
// blanks and the line cut to MAX_REPLY_BYTES.
std::string EncodeReply(bool written, std::string_view reason);

enum class VerdictState { Incomplete, Take, Pass, Malformed };
// Reads the listener's verdict on the header from the bytes received so far.
VerdictState ParseVerdict(std::string_view received);

enum class ReplyState { Incomplete, Written, Failed, Malformed };
// Reads the reply from the bytes received so far; `reason` is set for Failed.
ReplyState ParseReply(std::string_view received, std::string& reason);

}  // namespace quillet_protocol
