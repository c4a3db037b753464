#include "page_object_counter.h"

#include <algorithm>

namespace quillet_printer {

namespace {

constexpr std::string_view kType = "/Type";
constexpr std::string_view kPage = "/Page";
// A page object whose "/Type" and "/Page" are further apart than this is not waited for.
constexpr std::size_t kMaxTail = 64;

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

// Whether `c` ends a PDF name: white space or a delimiter.
bool EndsAName(char c) {
  return IsWhiteSpace(c) || std::string_view("()<>[]{}/%").find(c) != std::string_view::npos;
}

}  // namespace

void PageObjectCounter::Feed(std::string_view bytes) {
  std::string text = std::move(tail_);
  text.append(bytes);
  // Where the next piece must begin: at a match that cannot be decided yet, else just before
  // the end, where a "/Type" may be cut off.
  std::size_t keepFrom = text.size() > kType.size() - 1 ? text.size() - (kType.size() - 1) : 0;
  for (std::size_t at = text.find(kType); at != std::string::npos;
       at = text.find(kType, at + kType.size())) {
    std::size_t next = at + kType.size();
    while (next < text.size() && IsWhiteSpace(text[next]))
      ++next;
    // "/Page" and the character after it are needed to decide.
    if (next + kPage.size() >= text.size()) {
      keepFrom = std::min(keepFrom, at);
      break;
    }
    if (text.compare(next, kPage.size(), kPage) == 0 && EndsAName(text[next + kPage.size()]))
      ++count_;
  }
  if (text.size() - keepFrom > kMaxTail)
    keepFrom = text.size() - (kType.size() - 1);
  tail_ = text.substr(keepFrom);
}

}  // namespace quillet_printer
