#include "protocol/cups_queue_name.h"

#include "common/text_conversion.h"

namespace quillet_protocol {

using quillet_common::Utf8ToWide;
using quillet_common::WideToUtf8;
namespace {

// Whether CUPS refuses this byte in a queue name. Bytes of multi-byte characters are all
// accepted.
bool RefusedInQueueName(unsigned char c) {
  if (c <= 0x20 || c == 0x7f)
    return true;  // control characters and the blank
  switch (c) {
    case '/':
    case '\\':
    case '?':
    case '\'':
    case '"':
    case '#':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether the byte continues a UTF-8 sequence rather than starting a character.
bool IsContinuationByte(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

}  // namespace

// Replaces the refused characters and cuts the name to the longest whole-character prefix.
std::string CupsQueueName(std::u16string_view printerName) {
  std::string name = WideToUtf8(printerName);
  for (char& c : name) {
    if (RefusedInQueueName(static_cast<unsigned char>(c)))
      c = '_';
  }
  if (name.size() > CUPS_QUEUE_NAME_MAX_BYTES) {
    std::size_t end = CUPS_QUEUE_NAME_MAX_BYTES;
    while (end > 0 && IsContinuationByte(static_cast<unsigned char>(name[end])))
      --end;
    name.resize(end);
  }
  return name;
}

// Goes through UTF-16 so that invalid UTF-8 is mended the same way as everywhere else.
std::string QueueNameFromUtf8(std::string_view printerName) {
  return CupsQueueName(Utf8ToWide(printerName));
}

bool IsQueueFolderName(std::string_view queue) {
  return !queue.empty() && queue != "." && queue != ".." &&
         queue.find('/') == std::string_view::npos && queue.find('\0') == std::string_view::npos;
}

}  // namespace quillet_protocol
