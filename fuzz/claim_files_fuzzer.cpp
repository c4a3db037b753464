// Feeds a claim file as the backend finds it in a listener folder, its name and its content, to
// the claim readers, and checks that whatever they accept is what a listener could have written:
// the backend routes a job by these alone.
//
// Input: the file's name up to the first '\n', then its content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/job_stream_spool.h"

namespace {

using namespace quillet_protocol;

// Aborts, so that libFuzzer records the input, when `holds` is false.
void Check(bool holds) {
  if (!holds)
    std::abort();
}

// A name that is accepted is exactly the one its listener writes, and leads to the uid its stem
// begins with.
void CheckName(std::string_view name) {
  ClaimName claim;
  if (!ParseClaimName(name, claim))
    return;
  Check(IsValidStem(claim.stem));
  std::uint32_t uid = 0;
  Check(StemUid(claim.stem, uid) && uid == claim.uid);
  const std::string written =
      claim.byJobId ? JobClaimName(claim.jobId, claim.stem) : UserClaimName(claim.uid, claim.stem);
  Check(written == name);
  Check(SocketName(claim.stem).size() <= MAX_STEM_BYTES + SOCKET_SUFFIX.size());
}

// Content that is accepted reads back the same after a listener writes it again, and its
// secret and uuid each stay one line.
void CheckContent(std::string_view text) {
  ClaimContent claim;
  if (!ParseClaim(text, claim))
    return;
  Check(text.size() <= MAX_CLAIM_BYTES && claim.stamp >= 0);
  Check(claim.uuid.find('\n') == std::string::npos && claim.secret.find('\n') == std::string::npos);
  ClaimContent again;
  Check(ParseClaim(FormatClaim(claim), again));
  Check(again.stamp == claim.stamp && again.uuid == claim.uuid && again.secret == claim.secret &&
        again.sessionOnly == claim.sessionOnly && again.served == claim.served);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string_view name = input.substr(0, end);
  const std::string_view content = end == std::string_view::npos ? "" : input.substr(end + 1);
  CheckName(name);
  CheckContent(content);
  // The whole input as one claim's content too: the readers never see the names.
  CheckContent(input);
  return 0;
}
