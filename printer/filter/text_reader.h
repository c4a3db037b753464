// Reads a plain-text document from a descriptor, a bounded piece at a time, and hands it on as
// lines of UTF-8 and page breaks, ready to typeset.
//
// Encoding: a UTF-16 byte order mark (either byte order) selects UTF-16; a UTF-8 one is dropped;
// otherwise the text is read as UTF-8 until a line that is not valid UTF-8, and from that line
// on as Latin-1 (the lines before it were valid UTF-8, so nothing read earlier changes).
// Lines end at "\n" with an optional "\r" before it; a form feed is a page break wherever it is
// in a line; a tab becomes the spaces to the next multiple of 8 columns; any other control
// character becomes U+FFFD so that it shows. A line longer than MAX_LINE_BYTES is handed on in
// pieces of at most that size, cut between characters, so that memory stays bounded.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <string>

namespace quillet_printer {

class TextReader {
 public:
  enum class Item { LINE, PAGE_BREAK, END, FAILED };

  static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
  static constexpr int TAB_COLUMNS = 8;

  // Reads from `fd`, which stays the caller's.
  explicit TextReader(int fd);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The next item; `line` holds the text of a LINE. After END or FAILED every call returns the
  // same; error() says why reading failed.
  Item Next(std::string& line);
  const std::string& error() const { return error_; }

 private:
  enum class Encoding { UNKNOWN, UTF8, UTF16 };

  bool Fill();
  void TakeBytes(const char* data, std::size_t size);
  void TakeUtf16(const char* data, std::size_t size, bool atEnd);
  void SplitLines(bool atEnd);
  void AddLine(std::string raw);
  void AddItem(Item item, std::string text = "");

  int fd_;
  Encoding encoding_ = Encoding::UNKNOWN;
  bool latin1_ = false;
  bool atEnd_ = false;
  GIConv utf16_ = reinterpret_cast<GIConv>(-1);
  std::string head_;     // the first bytes, until the byte order mark is known
  std::string pending_;  // raw UTF-16 bytes not converted yet
  std::string text_;     // bytes not yet split into lines
  std::deque<std::pair<Item, std::string>> items_;
  std::string error_;
};

}  // namespace quillet_printer
