#include "text_reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/errno_reason.h"

namespace quillet_printer {
namespace {

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
constexpr const char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr const char UTF16LE_BOM[] = "\xFF\xFE";
constexpr const char UTF16BE_BOM[] = "\xFE\xFF";
constexpr const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
// The control character a NUL byte stands in for while a line is checked as UTF-8 (GLib's
// checks end at NUL); it is replaced like every other control character.
constexpr char NUL_STAND_IN = '\x1A';

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whether a character is a control character (C0 other than tab and form feed, DEL, C1).
bool IsControl(gunichar c) {
  return (c < 0x20 && c != '\t' && c != '\f') || (c >= 0x7F && c < 0xA0);
}

// Where a piece of at most `limit` bytes of UTF-8 may end: not inside a character.
std::size_t CharacterBoundary(const std::string& text, std::size_t limit) {
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return cut > 0 ? cut : limit;
}

}  // namespace

TextReader::TextReader(int fd) : fd_(fd) {}

TextReader::~TextReader() {
  if (utf16_ != reinterpret_cast<GIConv>(-1))
    g_iconv_close(utf16_);
}

TextReader::Item TextReader::Next(std::string& line) {
  while (items_.empty()) {
    if (!error_.empty())
      return Item::FAILED;
    if (atEnd_)
      return Item::END;
    if (!Fill())
      return Item::FAILED;
  }
  auto [item, text] = std::move(items_.front());
  items_.pop_front();
  line = std::move(text);
  return item;
}

// Reads one chunk and turns what it completes into items.
bool TextReader::Fill() {
  std::array<char, READ_CHUNK_BYTES> buffer;
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = quillet_common::SystemError("cannot read the text");
    return false;
  }
  atEnd_ = n == 0;
  TakeBytes(buffer.data(), static_cast<std::size_t>(n));
  SplitLines(atEnd_);
  return error_.empty();
}

// Finds the encoding from the first bytes, then passes the bytes on as UTF-8 (or, until a line
// shows otherwise, as presumed UTF-8).
void TextReader::TakeBytes(const char* data, std::size_t size) {
  if (encoding_ == Encoding::UNKNOWN) {
    head_.append(data, size);
    if (head_.size() < 3 && !atEnd_)
      return;
    std::string rest = std::move(head_);
    if (StartsWith(rest, UTF16LE_BOM) || StartsWith(rest, UTF16BE_BOM)) {
      encoding_ = Encoding::UTF16;
      utf16_ = g_iconv_open("UTF-8", StartsWith(rest, UTF16LE_BOM) ? "UTF-16LE" : "UTF-16BE");
      if (utf16_ == reinterpret_cast<GIConv>(-1)) {
        error_ = "this system cannot convert UTF-16 text";
        return;
      }
      rest.erase(0, 2);
    } else {
      encoding_ = Encoding::UTF8;
      if (StartsWith(rest, UTF8_BOM))
        rest.erase(0, 3);
    }
    if (encoding_ == Encoding::UTF16)
      TakeUtf16(rest.data(), rest.size(), atEnd_);
    else
      text_ += rest;
    return;
  }
  if (encoding_ == Encoding::UTF16)
    TakeUtf16(data, size, atEnd_);
  else
    text_.append(data, size);
}

// Converts UTF-16 to UTF-8, keeping a character cut by the chunk's end for the next chunk; a
// unit that is no character (an unpaired surrogate, a last odd byte) becomes U+FFFD.
void TextReader::TakeUtf16(const char* data, std::size_t size, bool atEnd) {
  pending_.append(data, size);
  gchar* in = pending_.data();
  gsize inLeft = pending_.size();
  std::array<char, READ_CHUNK_BYTES> out;
  while (inLeft > 0) {
    gchar* outAt = out.data();
    gsize outLeft = out.size();
    const gsize result = g_iconv(utf16_, &in, &inLeft, &outAt, &outLeft);
    text_.append(out.data(), out.size() - outLeft);
    if (result != static_cast<gsize>(-1))
      continue;
    if (errno == E2BIG)
      continue;
    if (errno == EINVAL && !atEnd)
      break;  // a character cut by the chunk's end
    const gsize skip = inLeft >= 2 ? 2 : inLeft;
    text_ += REPLACEMENT;
    in += skip;
    inLeft -= skip;
  }
  pending_.erase(0, pending_.size() - inLeft);
}

// Turns every complete line of text_ into items; at the end the rest is the last line.
void TextReader::SplitLines(bool atEnd) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text_.find('\n', start);
    if (end == std::string::npos) {
      if (text_.size() - start < MAX_LINE_BYTES)
        break;
      // A line too long to hold: hand on a piece of it, cut after a blank when there is one
      // near the end (so that no word is split), else between characters.
      const std::string rest = text_.substr(start, MAX_LINE_BYTES + 4);
      const std::size_t blank = rest.rfind(' ', MAX_LINE_BYTES - 1);
      const std::size_t cut = blank != std::string::npos && blank >= MAX_LINE_BYTES / 2 ? blank + 1
                              : latin1_ ? MAX_LINE_BYTES
                                        : CharacterBoundary(rest, MAX_LINE_BYTES);
      AddLine(text_.substr(start, cut));
      start += cut;
      continue;
    }
    AddLine(text_.substr(start, end - start));
    start = end + 1;
  }
  text_.erase(0, start);
  if (atEnd && !text_.empty()) {
    AddLine(std::move(text_));
    text_.clear();
  }
}

// Decodes one line, then expands tabs, breaks pages at form feeds and makes controls visible.
void TextReader::AddLine(std::string raw) {
  if (!raw.empty() && raw.back() == '\r')
    raw.pop_back();
  for (char& byte : raw) {
    if (byte == '\0')
      byte = NUL_STAND_IN;
  }
  std::string utf8;
  if (!latin1_ && g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) {
    utf8 = std::move(raw);
  } else {
    latin1_ = true;
    gsize written = 0;
    gchar* converted = g_convert(raw.data(), static_cast<gssize>(raw.size()), "UTF-8", "ISO-8859-1",
                                 nullptr, &written, nullptr);
    if (converted == nullptr) {
      error_ = "this system cannot convert Latin-1 text";
      return;
    }
    utf8.assign(converted, written);
    g_free(converted);
  }

  // Printable ASCII alone, the usual line, is handed on as it is.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    AddItem(Item::LINE, std::move(utf8));
    return;
  }
  std::string segment;
  int column = 0;
  bool brokeLine = false;
  for (const char* at = utf8.data(); at < utf8.data() + utf8.size(); at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    if (c == '\f') {
      if (!segment.empty())
        AddItem(Item::LINE, std::move(segment));
      AddItem(Item::PAGE_BREAK);
      segment.clear();
      column = 0;
      brokeLine = true;
    } else if (c == '\t') {
      const int spaces = TAB_COLUMNS - column % TAB_COLUMNS;
      segment.append(static_cast<std::size_t>(spaces), ' ');
      column += spaces;
    } else if (IsControl(c)) {
      segment += REPLACEMENT;
      ++column;
    } else {
      segment.append(at, static_cast<std::size_t>(g_utf8_next_char(at) - at));
      column += g_unichar_iswide(c) ? 2 : 1;
    }
  }
  // A form feed that ends a line ("\f\n") leaves no empty line behind it.
  if (!segment.empty() || !brokeLine)
    AddItem(Item::LINE, std::move(segment));
}

void TextReader::AddItem(Item item, std::string text) {
  items_.emplace_back(item, std::move(text));
}

}  // namespace quillet_printer
