// Feeds arbitrary bytes to the job stream's parser, whole and cut in pieces, and to the verdict,
// reply and claim readers, and checks that the events keep the stream's order and do not depend on
// how the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/job_stream_spool.h"
#include "protocol/job_stream_wire.h"

namespace {

using namespace quillet_protocol;

// Aborts, so that libFuzzer records the input, when `holds` is false.
void Check(bool holds) {
  if (!holds)
    std::abort();
}

struct Parsed {
  bool ok = true;
  bool ended = false;
  std::string summary;  // events in order, with the PDF bytes merged
};

// Parses `bytes` fed in pieces of at most `piece` bytes (0: all at once).
Parsed Parse(const std::uint8_t* bytes, std::size_t size, std::size_t piece) {
  JobStreamParser parser;
  Parsed parsed;
  std::vector<JobEvent> events;
  std::size_t at = 0;
  while (parsed.ok && at < size) {
    const std::size_t take = piece == 0 ? size - at : std::min(piece, size - at);
    parsed.ok = parser.Feed(bytes + at, take, events);
    at += take;
  }
  parsed.ended = parser.ended();
  bool started = false;
  std::string data;
  for (const JobEvent& event : events) {
    Check(JobIdOf(event) > 0);
    if (const auto* s = std::get_if<JobStarted>(&event)) {
      Check(!started);
      Check(s->user.size() <= MAX_FIELD_BYTES && s->route.size() <= MAX_ROUTE_BYTES);
      started = true;
      parsed.summary += "S" + s->user + "|" + s->title + "|" + s->options + "|" + s->route;
    } else if (const auto* d = std::get_if<JobData>(&event)) {
      Check(started && !d->bytes.empty());
      data.append(d->bytes.begin(), d->bytes.end());
    } else {
      Check(false);  // the parser itself never ends a job: the listener does
    }
  }
  Check(data.size() <= size);
  parsed.summary += "D" + data;
  Check(!parsed.ended || started);
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Parsed whole = Parse(data, size, 0);
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  const Parsed cut = Parse(data, size, piece);
  Check(whole.ok == cut.ok && whole.ended == cut.ended);
  if (whole.ok)
    Check(whole.summary == cut.summary);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string reason;
  if (ParseReply(text, reason) == ReplyState::Failed)
    Check(reason.find('\n') == std::string::npos);
  // A reply the listener makes always reads back as what it says.
  const std::string reply = EncodeReply(false, text);
  Check(reply.size() <= MAX_REPLY_BYTES && ParseReply(reply, reason) == ReplyState::Failed);
  // A verdict is settled by its first five bytes: what follows (the reply) never changes it.
  const VerdictState verdict = ParseVerdict(text);
  if (verdict == VerdictState::Take || verdict == VerdictState::Pass)
    Check(ParseVerdict(text.substr(0, JOB_STREAM_TAKE.size())) == verdict);
  if (text.size() >= JOB_STREAM_TAKE.size())
    Check(verdict != VerdictState::Incomplete);
  ClaimContent claim;
  if (ParseClaim(text, claim)) {
    ClaimContent again;
    Check(ParseClaim(FormatClaim(claim), again) && again.uuid == claim.uuid &&
          again.secret == claim.secret && again.stamp == claim.stamp &&
          again.sessionOnly == claim.sessionOnly);
  }
  return 0;
}
