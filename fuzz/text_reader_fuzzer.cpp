// Feeds a plain-text document, as the text filter gets it on its input, to the text reader, and
// checks that what it hands the typesetter is text it can set: valid UTF-8 lines without control
// characters, in bounded pieces, and the document's own words where they were plain ASCII.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <glib.h>

#include "common/posix/unique_fd.h"
#include "filter/text_reader.h"

namespace {

using quillet_printer::TextReader;

// Aborts, so that libFuzzer records the input, when `holds` is false.
void Check(bool holds) {
  if (!holds)
    std::abort();
}

// A descriptor that reads the bytes, as the filter's input would give them.
quillet_common::posix::UniqueFd InputWith(const std::uint8_t* data, std::size_t size) {
  quillet_common::posix::UniqueFd fd(memfd_create("text", MFD_CLOEXEC));
  Check(static_cast<bool>(fd));
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = write(fd.get(), data + at, size - at);
    Check(n > 0);
    at += static_cast<std::size_t>(n);
  }
  Check(lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

// Whether the text is printable ASCII and line ends alone.
bool IsPlainAscii(std::string_view text) {
  for (const char c : text) {
    if (c != '\n' && (c < 0x20 || c >= 0x7F))
      return false;
  }
  return true;
}

// A line the typesetter can set: UTF-8 with no control character (tabs already expanded).
void CheckLine(const std::string& line) {
  Check(line.size() <= TextReader::MAX_LINE_BYTES * TextReader::TAB_COLUMNS);
  Check(g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr));
  for (const char* at = line.data(); at < line.data() + line.size(); at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    Check(c >= 0x20 && (c < 0x7F || c >= 0xA0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quillet_common::posix::UniqueFd fd = InputWith(data, size);
  TextReader reader(fd.get());
  std::string joined;
  bool onlyLines = true;
  std::size_t lines = 0;
  std::string line;
  TextReader::Item item;
  while ((item = reader.Next(line)) != TextReader::Item::END) {
    Check(item != TextReader::Item::FAILED);
    if (item == TextReader::Item::LINE) {
      CheckLine(line);
      if (lines++ > 0)
        joined += '\n';
      joined += line;
    } else {
      onlyLines = false;
    }
  }
  // Once at the end, the reader stays there.
  Check(reader.Next(line) == TextReader::Item::END && reader.error().empty());

  // Plain ASCII lines come through as they are.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (IsPlainAscii(text) && size < TextReader::MAX_LINE_BYTES) {
    if (text.ends_with('\n'))
      text.remove_suffix(1);
    Check(onlyLines && joined == text);
  }
  return 0;
}
