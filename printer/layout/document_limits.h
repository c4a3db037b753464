// The numbers of a document's budgets (document_budget.h says what each bounds and why), apart
// from libqpdf, so that a reader of the file's own bytes can keep to them too.
#pragma once

namespace quillet_printer {

inline constexpr long long MAX_PAGES = 20000;
inline constexpr int MAX_PAGE_TREE_DEPTH = 1000;
inline constexpr long long MAX_WHOLE_STREAM_BYTES = 16LL << 20;
inline constexpr long long MAX_DECODED_BYTES = 256LL << 20;

}  // namespace quillet_printer
