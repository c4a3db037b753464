/*
 * Finds addresses in a PDF's text by running pdftotext and scanning the XHTML it prints.
 * FindTextLinks runs the reader and passes its output to LinksInWords, which walks the tags,
 * counts pages and reads the box of each word. The word's text goes through Unescape to
 * LinkTarget, which strips the punctuation around it, checks the host name and builds a 7-bit
 * target. The caller's list is replaced only after the reader has succeeded.
 */
#include "text_links.h"

#include <cctype>
#include <cstdlib>

#include "common/posix/child_process.h"
#include "common/posix/program_search.h"

namespace quillet_host::detail {

namespace {

using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildStream;
using quillet_common::posix::RunResult;
using quillet_common::posix::SpawnRequest;

// Only `text` is lowered, so `prefix` must be given in lower case. The cast keeps bytes above 0x7f
// from reaching tolower as negative values.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  }
  return true;
}

// The word without what ends a sentence after an address, and without a closing bracket that
// the address does not open.
std::string_view TrimTrailing(std::string_view word) {
  // Each removal can uncover another character to drop, hence the loop. "a.example/x_(y))." loses
  // the full stop, then one ")" because two close and one opens, and stops at "a.example/x_(y)",
  // where the counts match.
  for (;;) {
    if (word.empty())
      return word;
    const char last = word.back();
    if (std::string_view(".,;:!?'\"").find(last) != std::string_view::npos) {
      word.remove_suffix(1);
      continue;
    }
    const std::string_view closing = ")]}>";
    const std::size_t which = closing.find(last);
    if (which != std::string_view::npos) {
      // Both strings list the brackets in the same order, so the index of a closing one finds its
      // opening one.
      const char opening = "([{<"[which];
      std::size_t opened = 0, closed = 0;
      for (char c : word) {
        opened += c == opening;
        closed += c == last;
      }
      if (closed > opened) {
        word.remove_suffix(1);
        continue;
      }
    }
    return word;
  }
}

// A host name with at least one dot between letters or digits.
bool LooksLikeHost(std::string_view host) {
  // The dot is required so that plain words and names such as "localhost" do not become links.
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find('.') == std::string_view::npos)
    return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
      return false;
  }
  return host.find("..") == std::string_view::npos;
}

// Spaces, control characters and bytes from 0x7f up become %XX: "ü" in UTF-8 (C3 BC) gives
// "%C3%BC". A "%" stays as it is, so an address that is already percent-encoded is not encoded
// twice.
std::string SevenBit(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The text of an XML attribute or element with its five entities read.
std::string Unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // A single pass that never reads its own output again: "&amp;lt;" gives "&lt;", not "<". An "&"
  // that starts none of the five entities is copied unchanged.
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced)
      out += text[i++];
  }
  return out;
}

// The number in attribute `name` of the tag text `tag`; nullopt without one.
std::optional<double> Attribute(std::string_view tag, std::string_view name) {
  // The leading space and the `="` make the whole attribute name match, not the tail of a longer
  // one.
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos)
    return std::nullopt;
  const std::string value(
      tag.substr(at + key.size(), tag.find('"', at + key.size()) - (at + key.size())));
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  // strtod leaves `end` at the start when it could read no number.
  if (end == value.c_str())
    return std::nullopt;
  return number;
}

}  // namespace

std::optional<std::string> LinkTarget(std::string_view word) {
  // An address in brackets or quotes: what opens them stands before it.
  while (!word.empty() && std::string_view("([{<\"'").find(word.front()) != std::string_view::npos)
    word.remove_prefix(1);
  word = TrimTrailing(word);
  for (std::string_view scheme : {"https://", "http://", "ftp://"}) {
    if (StartsWithNoCase(word, scheme)) {
      const std::string_view rest = word.substr(scheme.size());
      const std::string_view host = rest.substr(0, rest.find_first_of("/?#:"));
      if (!LooksLikeHost(host))
        return std::nullopt;
      return SevenBit(word);
    }
  }
  if (StartsWithNoCase(word, "www.")) {
    const std::string_view host = word.substr(0, word.find_first_of("/?#:"));
    return LooksLikeHost(host) ? std::optional(SevenBit("http://" + std::string(word)))
                               : std::nullopt;
  }
  const bool mailto = StartsWithNoCase(word, "mailto:");
  // Any "mailto:" is cut off (7 characters) and put back in lower case below, so both spellings of
  // an address give the same target. Exactly one "@" with something before it is required.
  const std::string_view address = mailto ? word.substr(7) : word;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 ||
      address.find('@', at + 1) != std::string_view::npos)
    return std::nullopt;
  for (char c : address.substr(0, at)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("._%+-").find(c) == std::string_view::npos)
      return std::nullopt;
  }
  if (!LooksLikeHost(address.substr(at + 1)))
    return std::nullopt;
  return SevenBit("mailto:" + std::string(address));
}

std::vector<TextLink> LinksInWords(std::string_view xhtml) {
  std::vector<TextLink> links;
  std::size_t page = 0;
  // The first page tag only sets this flag and later ones count up, so page numbers in the links
  // start at 0.
  bool inPage = false;
  for (std::size_t at = xhtml.find('<'); at != std::string_view::npos;
       at = xhtml.find('<', at + 1)) {
    const std::size_t close = xhtml.find('>', at);
    if (close == std::string_view::npos)
      break;
    const std::string_view tag = xhtml.substr(at, close - at);
    // `tag` stops before its ">", so a page tag without attributes reads "<page". The space in the
    // other test keeps longer tag names out.
    if (tag.starts_with("<page ") || tag == "<page") {
      if (inPage)
        ++page;
      inPage = true;
    } else if (tag.starts_with("<word ")) {
      const std::size_t end = xhtml.find("</word>", close);
      if (end == std::string_view::npos)
        break;
      const std::string text = Unescape(xhtml.substr(close + 1, end - close - 1));
      const auto target = LinkTarget(text);
      const auto left = Attribute(tag, "xMin"), top = Attribute(tag, "yMin"),
                 right = Attribute(tag, "xMax"), bottom = Attribute(tag, "yMax");
      // A word before the first page, or one whose box lacks a readable edge, is left out.
      if (target && inPage && left && top && right && bottom)
        links.push_back({page, *left, *top, *right, *bottom, *target});
      // Goes on from the closing tag, so nothing inside the word is taken for a tag.
      at = end;
    }
  }
  return links;
}

bool FindTextLinks(const std::string& pdf, std::chrono::milliseconds limit,
                   std::vector<TextLink>& links, std::string& error) {
  const std::string reader = quillet_common::posix::ResolveProgram("pdftotext");
  if (reader.empty()) {
    error = "the text reader 'pdftotext' is not installed (Debian: poppler-utils)";
    return false;
  }
  SpawnRequest request;
  request.program = reader;
  // The last "-" sends the text to standard output, which is the pipe read below.
  request.argv = {"pdftotext", "-q", "-bbox", "-enc", "UTF-8", pdf, "-"};
  request.output = ChildStream::Pipe;
  request.group = ChildGroup::Own;
  const RunResult run = quillet_common::posix::RunToEnd(std::move(request), limit);
  // Tested before the general failure so that a timeout gets its own message. The limit is shown
  // in whole seconds, rounded down: 2500 ms reads "2 s".
  if (run.timedOut) {
    error = "the text reader did not finish within " + std::to_string(limit.count() / 1000) + " s";
    return false;
  }
  if (!run.Succeeded()) {
    error = "the text reader could not read the PDF";
    return false;
  }
  links = LinksInWords(run.output);
  return true;
}

}  // namespace quillet_host::detail
