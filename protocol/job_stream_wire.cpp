/*
 * Turns the bytes of a job stream into events and builds the header and replies that travel with
 * it. The parser is a state machine that keeps its place between calls: magic line, then a length
 * and body for each header field, then a length and body for each chunk until a zero length. It
 * reports the header as one JobStarted and the PDF as JobData, while the end marker shows only
 * through ended(). Verdicts and replies are instead parsed afresh from everything received so far.
 */
#include "protocol/job_stream_wire.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace quillet_protocol {
namespace {

constexpr int FIELD_COUNT = 5;

// Needs at least 4 bytes. The step through unsigned char keeps a byte such as 0xFF from being
// sign-extended and setting the higher bits of the length.
std::uint32_t ReadLength(const std::string& bytes) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

// Takes up to `want` bytes into `pending`; true once it holds `want` bytes.
bool Gather(std::string& pending, std::size_t want, const std::uint8_t*& p, std::size_t& n) {
  // The subtraction cannot wrap, because Feed clears `pending` each time it is full, before
  // gathering the next item.
  const std::size_t take = std::min(want - pending.size(), n);
  pending.append(reinterpret_cast<const char*>(p), take);
  p += take;
  n -= take;
  return pending.size() == want;
}

// A whole decimal job id in [1, INT32_MAX]; false otherwise (signs and blanks included).
bool ParseJobId(std::string_view text, std::int32_t& value) {
  // The first digit is checked here because from_chars would accept "-5" and "007". A number past
  // INT32_MAX, such as "2147483648", fits the 10-byte limit but fails below with an out-of-range
  // error.
  if (text.empty() || text.front() < '1' || text.front() > '9')
    return false;
  std::int32_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || parsed < 1)
    return false;
  value = parsed;
  return true;
}

// Appends PDF bytes to the events, merging with a preceding Data event of the same job.
void AppendData(std::vector<JobEvent>& events, std::int32_t jobId, const std::uint8_t* bytes,
                std::size_t count) {
  if (!events.empty()) {
    // Merging keeps a call that covers many small chunks from producing one event per chunk.
    if (auto* data = std::get_if<JobData>(&events.back());
        data != nullptr && data->jobId == jobId) {
      data->bytes.insert(data->bytes.end(), bytes, bytes + count);
      return;
    }
  }
  events.push_back(JobData{jobId, std::vector<std::uint8_t>(bytes, bytes + count)});
}

std::size_t FieldLimit(int field) {
  switch (field) {
    case 0:
      return MAX_JOB_ID_BYTES;
    case 4:
      return MAX_ROUTE_BYTES;
    default:
      return MAX_FIELD_BYTES;
  }
}

}  // namespace

// The generic lambda compiles only while every alternative of JobEvent has a `jobId` member, so a
// new event type needs one too.
std::int32_t JobIdOf(const JobEvent& event) {
  return std::visit([](const auto& e) { return e.jobId; }, event);
}

bool JobStreamParser::Feed(const std::uint8_t* p, std::size_t n, std::vector<JobEvent>& events) {
  while (n > 0 && stage_ != Stage::Ended) {
    switch (stage_) {
      case Stage::Magic:
        // This break leaves only the switch. An unfilled `pending_` means the input is used up, so
        // the loop then ends and the next call resumes in the same stage.
        if (!Gather(pending_, JOB_STREAM_MAGIC.size(), p, n))
          break;
        if (pending_ != JOB_STREAM_MAGIC) {
          stage_ = Stage::Failed;
          return false;
        }
        pending_.clear();
        stage_ = Stage::FieldLength;
        break;
      case Stage::FieldLength:
        if (!Gather(pending_, 4, p, n))
          break;
        left_ = ReadLength(pending_);
        pending_.clear();
        // The limit is checked before any of the body is stored, so a huge announced length cannot
        // make the parser buffer that much.
        if (left_ > FieldLimit(field_)) {
          stage_ = Stage::Failed;
          return false;
        }
        stage_ = Stage::FieldBody;
        break;
      case Stage::FieldBody: {
        const std::size_t take = std::min<std::size_t>(left_, n);
        fields_[field_].append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        left_ -= static_cast<std::uint32_t>(take);
        if (left_ > 0)
          break;
        // The job id is parsed as soon as its field is whole, so jobId() already works when the
        // stream breaks later in the header.
        if (field_ == 0 && !ParseJobId(fields_[0], jobId_)) {
          stage_ = Stage::Failed;
          return false;
        }
        if (++field_ < FIELD_COUNT) {
          stage_ = Stage::FieldLength;
          break;
        }
        // The strings are moved out, which is fine because a parser handles one stream and never
        // returns to the header stages.
        events.push_back(JobStarted{jobId_, std::move(fields_[1]), std::move(fields_[2]),
                                    std::move(fields_[3]), std::move(fields_[4])});
        stage_ = Stage::ChunkLength;
        break;
      }
      case Stage::ChunkLength:
        if (!Gather(pending_, 4, p, n))
          break;
        left_ = ReadLength(pending_);
        pending_.clear();
        if (left_ > MAX_CHUNK_BYTES) {
          stage_ = Stage::Failed;
          return false;
        }
        // A length of 0 is the end marker. The loop condition then stops, leaving any further
        // bytes of this call unread.
        stage_ = left_ == 0 ? Stage::Ended : Stage::ChunkBody;
        break;
      case Stage::ChunkBody: {
        const std::size_t take = std::min<std::size_t>(left_, n);
        // Chunk bytes are passed on as they come, without waiting for the whole chunk, so chunk
        // borders are not visible in the events.
        AppendData(events, jobId_, p, take);
        p += take;
        n -= take;
        left_ -= static_cast<std::uint32_t>(take);
        if (left_ == 0)
          stage_ = Stage::ChunkLength;
        break;
      }
      case Stage::Ended:
        break;
      case Stage::Failed:
        return false;
    }
  }
  return stage_ != Stage::Failed;
}

void AppendChunkLength(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 24) & 0xFF);
  out += static_cast<char>((value >> 16) & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

std::string EncodeJobHeader(std::int32_t jobId, std::string_view user, std::string_view title,
                            std::string_view options, std::string_view route) {
  // These are the limits Feed enforces, so a header built here is not refused by the parser for
  // its field sizes.
  if (jobId <= 0 || user.size() > MAX_FIELD_BYTES || title.size() > MAX_FIELD_BYTES ||
      options.size() > MAX_FIELD_BYTES || route.size() > MAX_ROUTE_BYTES) {
    return {};
  }
  const std::string id = std::to_string(jobId);
  std::string head(JOB_STREAM_MAGIC);
  // The order must match the field indexes Feed uses: 0 is the job id and 4 the route.
  for (const std::string_view field : {std::string_view(id), user, title, options, route}) {
    AppendChunkLength(head, static_cast<std::uint32_t>(field.size()));
    head += field;
  }
  return head;
}

std::string EncodeReply(bool written, std::string_view reason) {
  if (written)
    return std::string(JOB_STREAM_ACK);
  std::string line(JOB_STREAM_FAILED);
  line += reason.empty() ? std::string_view("the job's output was not written") : reason;
  // A line break inside the reason would end the reply early for ParseReply, which stops at the
  // first '\n'.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // One byte is kept for the newline: at most 1023 bytes of text plus '\n' make 1024.
  if (line.size() > MAX_REPLY_BYTES - 1)
    line.resize(MAX_REPLY_BYTES - 1);
  return line + "\n";
}

VerdictState ParseVerdict(std::string_view received) {
  for (const auto& [line, state] : {std::pair{JOB_STREAM_TAKE, VerdictState::Take},
                                    std::pair{JOB_STREAM_PASS, VerdictState::Pass}}) {
    if (received.starts_with(line))
      return state;
    // A shorter prefix may still grow into the line: "TA" or nothing at all is Incomplete, while
    // "TX" matches neither line and is Malformed.
    if (line.starts_with(received))
      return VerdictState::Incomplete;
  }
  return VerdictState::Malformed;
}

ReplyState ParseReply(std::string_view received, std::string& reason) {
  const std::size_t end = received.find('\n');
  if (end == std::string_view::npos) {
    // Without a newline the bytes must still be able to become a reply: part of "OK\n", part of
    // "FAILED ", or that prefix with some reason after it. At 1024 bytes there is no room left for
    // the newline, so waiting ends.
    const bool couldBe =
        received.size() < MAX_REPLY_BYTES &&
        (JOB_STREAM_ACK.starts_with(received) || received.starts_with(JOB_STREAM_FAILED) ||
         JOB_STREAM_FAILED.starts_with(received));
    return couldBe ? ReplyState::Incomplete : ReplyState::Malformed;
  }
  const std::string_view line = received.substr(0, end + 1);
  if (line == JOB_STREAM_ACK)
    return ReplyState::Written;
  if (line.starts_with(JOB_STREAM_FAILED)) {
    // The final 1 drops the newline: "FAILED disk full\n" gives "disk full".
    reason = std::string(
        line.substr(JOB_STREAM_FAILED.size(), line.size() - JOB_STREAM_FAILED.size() - 1));
    return ReplyState::Failed;
  }
  return ReplyState::Malformed;
}

}  // namespace quillet_protocol
