// The budgets a document's layout stays within, so that its memory and time follow what the
// file holds rather than what it claims or inflates to. A document beyond one is refused with a
// sentence that names the budget, before the work that would exceed it is done:
//
// - pages: at most MAX_PAGES, counted in the page tree itself (every reference to a page counts,
//   since the library makes a copy for each) and in the /Count its root claims. libqpdf holds
//   every page's objects until the whole PDF is written, some kilobytes a page.
// - nesting: the page tree at most MAX_PAGE_TREE_DEPTH levels deep. libqpdf reads the tree
//   recursively, a few hundred bytes of stack a level.
// - bytes libqpdf decodes whole: every object stream, and the appearance of every annotation when
//   the form asks for its appearances to be made again, at most MAX_WHOLE_STREAM_BYTES once
//   decoded, each; libqpdf holds such a stream's decoded bytes at once, twice over.
// - bytes the layout decodes in pieces: the contents of the pages that have several content
//   streams, which a laid-out page joins into one, at most MAX_DECODED_BYTES for the document.
//   They pass through memory a piece at a time; the budget bounds the time.
//
// Every other stream is copied as it is stored, never decoded.
#pragma once

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "layout/document_limits.h"

namespace quillet_printer {

// Thrown while a document is written when its pages' contents decode to more than the budget.
class BudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Walks the page tree without recursion; false with the reason when it holds more pages, or is
// nested deeper, than the budget allows, or its root claims more pages. A tree that is damaged
// in other ways is left to libqpdf, which repairs or refuses it.
bool PageTreeWithinBudget(QPDF& document, std::string& reason);

// Decodes every object stream in pieces, stopping at the budget; false with the reason when one
// decodes to more than MAX_WHOLE_STREAM_BYTES. Called before any object is read from them.
bool ObjectStreamsWithinBudget(QPDF& document, std::string& reason);

// When the document's form asks for its appearances to be made again (which decodes them whole),
// false with the reason when an annotation's appearance decodes to more than
// MAX_WHOLE_STREAM_BYTES.
bool AppearancesWithinBudget(QPDF& document, std::vector<QPDFPageObjectHelper>& pages,
                             std::string& reason);

// The bytes a document's layout decodes in pieces, against MAX_DECODED_BYTES (or `limit`).
class DecodedBytes {
 public:
  explicit DecodedBytes(long long limit = MAX_DECODED_BYTES) : limit_(limit) {}
  // Counts `size` more bytes; throws BudgetExceeded when they go beyond the budget.
  void Take(std::size_t size);
  bool Exceeded() const { return used_ > limit_; }
  // The sentence that tells a user why the document was refused.
  std::string Reason() const;

 private:
  long long limit_;
  long long used_ = 0;
};

// Passes bytes on to `next` as they come and counts them against `budget`, throwing
// BudgetExceeded beyond it. Every finish but the last is dropped, so that several streams piped
// in turn make one (FinishAll ends `next`); remembers the last byte, so that a joiner can tell
// whether the stream so far ends a line.
class CountingJoiner : public Pipeline {
 public:
  CountingJoiner(Pipeline* next, DecodedBytes& budget);
  void write(unsigned char const* data, size_t len) override;
  void finish() override {}
  void FinishAll();
  bool EndsLine() const { return last_ == '\n' || last_ == '\r' || last_ == -1; }

 private:
  DecodedBytes& budget_;
  int last_ = -1;  // -1 before the first byte
};

}  // namespace quillet_printer
