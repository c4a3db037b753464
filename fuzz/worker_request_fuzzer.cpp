// Feeds a message body to the fleet's request reader: whatever it is, the reader either refuses it
// with a reason or returns a request whose name stays one file and whose document lies inside the
// body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "worker_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const quillet_host::worker::ReadRequest read = quillet_host::worker::ParseRequest(body);
  if (!read.request) {
    if (read.error.empty())
      std::abort();
    return 0;
  }
  const quillet_host::worker::Request& r = *read.request;
  if (r.name.empty() || r.name.find('/') != std::string_view::npos || r.name == ".." ||
      r.requestId.empty())
    std::abort();
  if (r.document.data() < body.data() ||
      r.document.data() + r.document.size() != body.data() + body.size())
    std::abort();
  return 0;
}
