/*
 * Translates a pool's queue name to and from its members' queue names and the device URI that
 * leads back to the pool. Each form has a function that builds it and one that parses it, so a
 * change to one must be matched in the other. Bad input yields an empty string, 0 or false, and no
 * state is kept.
 */
#include "protocol/printer_pool.h"

#include <charconv>

#include "common/ascii.h"
#include "protocol/cups_queue_name.h"

namespace quillet_protocol {
namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// The bytes a URI's path carries as they are.
bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The value of a hexadecimal digit; -1 for any other byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PoolMemberQueue(std::string_view queue, int member) {
  if (member < 1 || member > MAX_POOL_MEMBERS || !quillet_protocol::IsQueueFolderName(queue))
    return {};
  std::string name = std::string(queue) + "-" + std::to_string(member);
  // Measured with the suffix included: a queue name that fits by itself can still be too long for
  // a member.
  if (name.size() > quillet_protocol::CUPS_QUEUE_NAME_MAX_BYTES)
    return {};
  return name;
}

int PoolMemberNumber(std::string_view name, std::string_view queue) {
  // The size test precedes the indexing, which keeps it in range and leaves at least one character
  // after the hyphen.
  if (queue.empty() || name.size() <= queue.size() + 1 || name[queue.size()] != '-' ||
      !quillet_common::AsciiEqualsIgnoringCase(name.substr(0, queue.size()), queue)) {
    return 0;
  }
  const std::string_view digits = name.substr(queue.size() + 1);
  if (digits[0] < '1' || digits[0] > '9')
    return 0;  // "-01", "-+1" and "--1" name no member
  int member = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), member);
  // The digits must be used up completely: "7" gives 7, while "7x", "65" and a number too large
  // for an int give 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || member > MAX_POOL_MEMBERS)
    return 0;
  return member;
}

bool IsQueueOfPool(std::string_view name, std::string_view queue) {
  // The test for an empty queue keeps an empty name from matching it.
  return (!queue.empty() && quillet_common::AsciiEqualsIgnoringCase(name, queue)) ||
         PoolMemberNumber(name, queue) > 0;
}

std::string PoolLockName(int member) {
  return "member-" + std::to_string(member) + ".lock";
}

std::string PoolDeviceUri(std::string_view queue) {
  std::string uri(DEVICE_URI_PREFIX);
  for (const char c : queue) {
    // A '/' is encoded here, unlike in FileUrl, so the name stays a single path segment.
    if (IsUnreserved(c)) {
      uri += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      uri += '%';
      uri += HEX_DIGITS[byte >> 4];
      uri += HEX_DIGITS[byte & 0xf];
    }
  }
  return uri;
}

bool PoolOfDeviceUri(std::string_view uri, std::string& pool) {
  pool.clear();
  if (!uri.starts_with(DEVICE_URI_PREFIX))
    return false;
  const std::string_view path = uri.substr(DEVICE_URI_PREFIX.size());
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '%') {
      pool += path[at];
      continue;
    }
    const int high = at + 2 < path.size() ? HexValue(path[at + 1]) : -1;
    // Read only when the first digit was valid, which also proves that this byte exists; a URI
    // ending in "%4" fails here.
    const int low = high >= 0 ? HexValue(path[at + 2]) : -1;
    if (low < 0) {
      pool.clear();
      return false;
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter A; the loop's own step then passes the last of the
    // three bytes.
    pool += static_cast<char>(high * 16 + low);
    at += 2;
  }
  // The name is checked after decoding, so escaped bytes are judged by the same rule as plain
  // ones.
  if (!pool.empty() && !quillet_protocol::IsQueueFolderName(pool)) {
    pool.clear();
    return false;
  }
  return true;
}

}  // namespace quillet_protocol
