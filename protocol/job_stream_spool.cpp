/*
 * Builds and takes apart the text used in the spool folder: paths, entry names and claim contents.
 * Apart from looking up the spool folder in the environment, the functions work on their arguments
 * alone and open no files. FormatClaim and ParseClaim are two halves of one line format, so a
 * change to a key must be made in both.
 */
#include "protocol/job_stream_spool.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "protocol/cups_queue_name.h"

namespace quillet_protocol {

std::string SpoolDirectory() {
  const char* value = std::getenv(std::string(SPOOL_DIR_VARIABLE).c_str());
  return value != nullptr && *value != '\0' ? value : std::string(DEFAULT_SPOOL_DIR);
}

std::string ListenerFolderPath(std::string_view spoolDir, std::string_view queue) {
  // The name is checked before it is joined, so a refused queue never becomes part of a path;
  // callers must test for the empty result.
  if (!quillet_protocol::IsQueueFolderName(queue))
    return {};
  return std::string(spoolDir) + "/" + std::string(queue);
}

bool IsValidStem(std::string_view stem) {
  if (stem.empty() || stem.size() > MAX_STEM_BYTES)
    return false;
  // Neither '/' nor '.' passes, so a valid stem stays a single path component and cannot be
  // confused with the dots that separate the parts of a claim name.
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::string SocketName(std::string_view stem) {
  return std::string(stem) + std::string(SOCKET_SUFFIX);
}

std::string JobClaimName(std::int32_t jobId, std::string_view stem) {
  return "job-" + std::to_string(jobId) + "." + std::string(stem) + std::string(CLAIM_SUFFIX);
}

std::string UserClaimName(std::uint32_t uid, std::string_view stem) {
  return "user-" + std::to_string(uid) + "." + std::string(stem) + std::string(CLAIM_SUFFIX);
}

bool StemUid(std::string_view stem, std::uint32_t& uid) {
  const std::size_t dash = stem.find('-');
  if (dash == 0 || dash == std::string_view::npos)
    return false;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(stem.data(), stem.data() + dash, value);
  // For "1000-42-ab" the dash is at 4 and the number must end exactly there, giving 1000.
  // UINT32_MAX is refused because as a uid_t it is -1, which stands for no user.
  if (ec != std::errc() || end != stem.data() + dash || value > UINT32_MAX - 1)
    return false;
  uid = static_cast<std::uint32_t>(value);
  return true;
}

std::string FormatClaim(const ClaimContent& claim) {
  std::string text = std::to_string(claim.stamp) + "\n";
  if (!claim.uuid.empty())
    text += "uuid=" + claim.uuid + "\n";
  if (!claim.secret.empty())
    text += "secret=" + claim.secret + "\n";
  if (claim.sessionOnly)
    text += "session\n";
  if (claim.served)
    text += "served\n";
  return text;
}

bool ParseClaim(std::string_view text, ClaimContent& claim) {
  claim = ClaimContent{};
  if (text.size() > MAX_CLAIM_BYTES)
    return false;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The last line needs its newline too, so a claim cut off inside a line is rejected rather
    // than read with a shortened value.
    if (end == std::string_view::npos)
      return false;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      first = false;
      const auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), claim.stamp);
      if (line.empty() || ec != std::errc() || stop != line.data() + line.size() || claim.stamp < 0)
        return false;
    } else if (line.starts_with("uuid=") && claim.uuid.empty()) {
      claim.uuid = std::string(line.substr(5));
    } else if (line.starts_with("secret=") && claim.secret.empty()) {
      claim.secret = std::string(line.substr(7));
    } else if (line == "session" && !claim.sessionOnly) {
      claim.sessionOnly = true;
    } else if (line == "served" && !claim.served) {
      claim.served = true;
    } else {
      return false;
    }
  }
  return true;  // an empty claim is one of stamp 0
}

}  // namespace quillet_protocol
