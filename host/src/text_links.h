// The addresses written in a PDF's text, with where they stand on the page: the words and their
// boxes come from poppler's text reader (`pdftotext -bbox`) run as a child in a time limit, so
// that a document that upsets the reader cannot harm the program that asked.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_edits.h"

namespace quillet_host::detail {

// The link target a word of text stands for ("https://a.example/x", "www.a.example" as
// "http://www.a.example", "mailto:...", "name@host.example" as "mailto:"), without the
// punctuation that ends a sentence after it; nullopt for a word that is no address. The target
// is 7-bit: other bytes are percent-encoded.
std::optional<std::string> LinkTarget(std::string_view word);

// The links that the reader's output (its XHTML with one <word> per word) holds.
std::vector<TextLink> LinksInWords(std::string_view xhtml);

// The links in the text of the PDF at `pdf`. False with `error` set.
bool FindTextLinks(const std::string& pdf, std::chrono::milliseconds limit,
                   std::vector<TextLink>& links, std::string& error);

}  // namespace quillet_host::detail
