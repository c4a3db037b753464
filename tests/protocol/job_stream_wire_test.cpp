/*
 * Checks the forms in which a print job's data and decisions are written and read back: the job
 * stream with its header and chunks, the reply and the verdict, and the claim files with their
 * names. Values go through the encoder and back through the parser, and the parsers are also given
 * input they must refuse or wait on. For the stream, the parser's events are reduced to one short
 * string, so that a whole run is compared at once.
 */
#include "protocol/job_stream_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/job_stream_spool.h"

namespace quillet_test {
namespace {

using namespace quillet_protocol;

// The events of a stream, in short: "S<id>:<route>", "D<id>:<bytes>", with "!" for a format error
// and "." once the end marker is in.
std::string Summary(const std::string& bytes, std::size_t piece) {
  // One parser lives through the whole loop, since it has to carry a header or a length cut
  // between two pieces over to the next Feed.
  JobStreamParser parser;
  std::vector<JobEvent> events;
  bool ok = true;
  // Feeding stops at the first format error; the events delivered before it stay in the summary.
  for (std::size_t at = 0; ok && at < bytes.size(); at += piece) {
    ok = parser.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                     std::min(piece, bytes.size() - at), events);
  }
  std::string text;
  // The data is joined across events, because the cut decides how many JobData events carry the
  // same bytes.
  std::string data;
  for (const JobEvent& event : events) {
    if (const auto* s = std::get_if<JobStarted>(&event))
      text += "S" + std::to_string(s->jobId) + ":" + s->route + " ";
    else if (const auto* d = std::get_if<JobData>(&event))
      data.append(d->bytes.begin(), d->bytes.end());
  }
  if (!data.empty())
    text += "D" + data + " ";
  return text + (ok ? "" : "!") + (parser.ended() ? "." : "");
}

std::string Chunk(const std::string& bytes) {
  std::string out;
  AppendChunkLength(out, static_cast<std::uint32_t>(bytes.size()));
  return out + bytes;
}

// A chunk of length 0 is the end marker, so data can't be sent as an empty chunk.
const std::string END = [] {
  std::string out;
  AppendChunkLength(out, 0);
  return out;
}();

TEST(JobStreamWire, ParsesTheSameWhateverTheBytesAreCutInto) {
  const std::string head = EncodeJobHeader(7, "u", "t", "o", ROUTE_SECRET);
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Bytes after the end marker are ignored without an error, and a stream that stops early is no
  // error either: it just lacks the final dot. Two rows cut the head after byte 14, the length of
  // the line QUILLET-JOB 1 with its newline. The last row holds the 4 length bytes of a full chunk
  // and one byte of its data, which is delivered without waiting for the rest.
  for (const Case& c : {
           Case{head + Chunk("abc") + Chunk("def") + END, "S7:secret Dabcdef ."},
           Case{head + END + Chunk("after"), "S7:secret ."},
           Case{head + Chunk("ab"), "S7:secret Dab "},
           Case{"QUILLET-JOB 1\n" + head.substr(14) + END, "!"},
           Case{head.substr(0, 14) + Chunk("0") + head.substr(14 + 5), "!"},
           Case{EncodeJobHeader(7, "u", "t", "o", std::string(MAX_ROUTE_BYTES + 1, 'r')), ""},
           Case{head + Chunk(std::string(MAX_CHUNK_BYTES, 'x')).substr(0, 4) + "x",
                "S7:secret Dx "},
       }) {
    // Pieces of one and three bytes put cuts inside the header and the lengths; the last size
    // passes the stream in one Feed.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20})
      EXPECT_EQ(Summary(c.bytes, piece), c.expected) << "piece " << piece;
  }
  // A chunk over the limit is a format error.
  std::string over = head;
  AppendChunkLength(over, MAX_CHUNK_BYTES + 1);
  // The length is refused although just one byte of the chunk has come, and the start of the job,
  // met before it, is still reported.
  EXPECT_EQ(Summary(over + "x", 1 << 20), "S7:secret !");
}

TEST(JobStreamWire, RepliesReadBackAsTheyWereMeant) {
  std::string reason;
  EXPECT_EQ(ParseReply(EncodeReply(true, ""), reason), ReplyState::Written);
  // A newline ends the reply, so one inside the reason has to become a space.
  EXPECT_EQ(ParseReply(EncodeReply(false, "disk\nfull"), reason), ReplyState::Failed);
  EXPECT_EQ(reason, "disk full");
  EXPECT_EQ(EncodeReply(false, std::string(5000, 'x')).size(), MAX_REPLY_BYTES);
  // Without its newline even a complete word is still incomplete, while "X" below is malformed at
  // once, as no reply begins with it.
  for (const char* partial : {"", "O", "OK", "FAIL", "FAILED no end"})
    EXPECT_EQ(ParseReply(partial, reason), ReplyState::Incomplete) << partial;
  for (const char* wrong : {"OKAY\n", "NO\n", "ok\n", "X"})
    EXPECT_EQ(ParseReply(wrong, reason), ReplyState::Malformed) << wrong;
}

TEST(JobStreamWire, VerdictsReadBackWhateverFollows) {
  EXPECT_EQ(ParseVerdict("TAKE\n"), VerdictState::Take);
  EXPECT_EQ(ParseVerdict("PASS\n"), VerdictState::Pass);
  EXPECT_EQ(ParseVerdict("TAKE\nOK\n"), VerdictState::Take)
      << "the reply may come in the same read";
  for (const char* partial : {"", "T", "TAK", "TAKE", "P", "PAS", "PASS"})
    EXPECT_EQ(ParseVerdict(partial), VerdictState::Incomplete) << partial;
  for (const char* wrong : {"OK\n", "FAILED no\n", "take\n", "TAKEN\n", "PASS \n", "X"})
    EXPECT_EQ(ParseVerdict(wrong), VerdictState::Malformed) << wrong;
}

TEST(JobStreamSpool, ClaimsAndNamesReadBack) {
  ClaimContent claim{42, "urn:uuid:1", "ab12", true, true};
  ClaimContent read;
  ASSERT_TRUE(ParseClaim(FormatClaim(claim), read));
  EXPECT_EQ(read.stamp, 42);
  EXPECT_EQ(read.uuid, "urn:uuid:1");
  EXPECT_EQ(read.secret, "ab12");
  EXPECT_TRUE(read.sessionOnly);
  EXPECT_TRUE(read.served);
  // The same object is read into again with both flags still true from the claim before, so this
  // also shows that ParseClaim resets what the text leaves out.
  ASSERT_TRUE(ParseClaim(FormatClaim(ClaimContent{7, "", "", false, false}), read));
  EXPECT_FALSE(read.sessionOnly || read.served);
  EXPECT_TRUE(ParseClaim("", read)) << "an empty claim file is a claim of stamp 0";
  // Refused in turn: a stamp that is no number, a negative stamp, a repeated uuid, an unknown
  // line, a repeated flag, and a line without its newline.
  for (const char* wrong :
       {"x\n", "-1\n", "1\nuuid=a\nuuid=b\n", "1\nother\n", "1\nserved\nserved\n", "1"})
    EXPECT_FALSE(ParseClaim(wrong, read)) << wrong;
  EXPECT_FALSE(ParseClaim(std::string(MAX_CLAIM_BYTES + 1, '1'), read));
  uid_t uid = 0;
  EXPECT_TRUE(StemUid("1000-55-00ff", uid));
  EXPECT_EQ(uid, 1000u);
  // The uid is the number before the first '-'; an empty or non-numeric one fails.
  EXPECT_FALSE(StemUid("-55-00ff", uid));
  EXPECT_FALSE(StemUid("x-55", uid));
  // A queue named ".." would lead out of the spool folder, so it gets the empty path.
  EXPECT_EQ(ListenerFolderPath("/s", ".."), "");
  EXPECT_EQ(ListenerFolderPath("/s", "Q"), "/s/Q");
}

// The backend routes a job by the claim files' names alone before it trusts their content: a
// name counts only in the exact form a listener writes it.
TEST(JobStreamSpool, ClaimNamesCountOnlyAsListenersWriteThem) {
  ClaimName parsed;
  ASSERT_TRUE(ParseClaimName(JobClaimName(17, "1000-55-00ff"), parsed));
  EXPECT_TRUE(parsed.byJobId);
  EXPECT_EQ(parsed.jobId, 17);
  // The job form of the name carries just the job id, so the uid is taken from the stem.
  EXPECT_EQ(parsed.uid, 1000u);
  EXPECT_EQ(parsed.stem, "1000-55-00ff");
  ASSERT_TRUE(ParseClaimName(UserClaimName(1000, "1000-55-00ff"), parsed));
  EXPECT_FALSE(parsed.byJobId);
  EXPECT_EQ(parsed.uid, 1000u);
  for (const char* wrong : {
           "job-017.1000-55-00ff.claim",    // not the job id's own digits
           "job-+17.1000-55-00ff.claim",    // nor a sign
           "job-.1000-55-00ff.claim",       // no id
           "job-17.1000-55-00ff.claimx",    // not a claim
           "job-17.1000-55-00ff",           // no suffix
           "user-1001.1000-55-00ff.claim",  // a user claim that leads to another user's listener
           "user-1000.x-55.claim",          // a stem that names no uid
           "user-1000.1000.5.claim",        // a stem holds no '.'
           "user-1000..claim",              // no stem
           "other-1000.1000-55.claim",      // no kind of claim
           ".claim",
       }) {
    EXPECT_FALSE(ParseClaimName(wrong, parsed)) << wrong;
  }
}

}  // namespace
}  // namespace quillet_test
