// The steps after the print that libqpdf does: the pages kept, the links added, the document
// information, the merge of several PDFs, and the final writing with encryption and
// linearization.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillet/host.h"

namespace quillet_host::detail {

// A link to add: the box of its text as the text reader gives it (points from the top left
// corner of the page's media box) and the address it leads to.
struct TextLink {
  std::size_t pageIndex = 0;
  double left = 0, top = 0, right = 0, bottom = 0;
  std::string uri;
};

struct DocumentEdits {
  std::vector<TextLink> links;
  std::vector<std::pair<std::int32_t, std::int32_t>> pageRanges;  // empty: every page
  std::string title, author, subject, keywords;                   // empty: unchanged
};

// Reads `in`, makes the edits and writes `out`. False with `step` ("hyperlinks", "pages",
// "metadata") and `error` set.
bool EditDocument(const std::string& in, const std::string& out, const DocumentEdits& edits,
                  std::string& step, std::string& error);

struct FinalForm {
  bool encrypt = false;
  std::string userPassword, ownerPassword;
  Permissions permissions;
  bool linearize = false;
};

// Writes `in` again as `out`, encrypted with AES-256 and/or linearized. False with `error` set.
bool WriteFinalForm(const std::string& in, const std::string& out, const FinalForm& form,
                    std::string& error);

// Writes the parts' pages one after the other into `out`, with a bookmark to each part's first
// page. False with `error` set.
bool MergeDocuments(const std::vector<MergePart>& parts, const std::string& out,
                    std::string& error);

}  // namespace quillet_host::detail
