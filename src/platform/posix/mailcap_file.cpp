#include "platform/posix/mailcap_file.h"

#include <vector>

#include "common/ascii.h"
#include "common/text_lines.h"

namespace quillet_core::posix {
namespace {

using quillet_common::AsciiEqualsIgnoringCase;
using quillet_common::AsciiLowered;
using quillet_common::IsBlank;
using quillet_common::SkipBlanks;
using quillet_common::SplitLines;

// The text without blanks at either end.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// The mailcap entries of a text: continuation lines joined, comments dropped, one entry a line.
std::vector<std::string> MailcapEntries(std::string_view text) {
  std::vector<std::string> entries;
  std::string current;
  for (std::string_view line : SplitLines(text)) {
    if (line.ends_with('\n'))
      line.remove_suffix(1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (current.empty() && (Trimmed(line).empty() || Trimmed(line)[0] == '#'))
      continue;
    if (line.ends_with('\\')) {
      line.remove_suffix(1);
      current += line;
      continue;
    }
    current += line;
    entries.push_back(std::move(current));
    current.clear();
  }
  if (!Trimmed(current).empty())
    entries.push_back(std::move(current));
  return entries;
}

// The ';'-separated fields of a mailcap entry, "\;" standing for a ';' inside a field.
std::vector<std::string> MailcapFields(std::string_view entry) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '\\' && i + 1 < entry.size() && entry[i + 1] == ';') {
      fields.back() += ';';
      ++i;
    } else if (entry[i] == ';') {
      fields.emplace_back();
    } else {
      fields.back() += entry[i];
    }
  }
  return fields;
}

// Whether a mailcap type field ("type/subtype", "type/*" or "type") covers the MIME type.
bool MailcapTypeMatches(std::string_view field, std::string_view mimeType) {
  std::string pattern = AsciiLowered(Trimmed(field));
  if (pattern.find('/') == std::string::npos)
    pattern += "/*";
  if (pattern == mimeType)
    return true;
  return pattern.ends_with("/*") &&
         mimeType.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
}

}  // namespace

std::string MimeTypeIn(std::string_view text, std::string_view extension) {
  for (const std::string_view line : SplitLines(text)) {
    // The words of the line up to a comment: the type, then its extensions.
    std::string_view type;
    for (std::size_t at = SkipBlanks(line, 0); at < line.size(); at = SkipBlanks(line, at)) {
      std::size_t end = at;
      while (end < line.size() && !IsBlank(line[end]))
        ++end;
      const std::string_view word = line.substr(at, end - at);
      at = end;
      if (word[0] == '#')
        break;
      if (type.empty())
        type = word;
      else if (AsciiEqualsIgnoringCase(word, extension))
        return AsciiLowered(type);
    }
  }
  return {};
}

std::string MailcapPrintCommand(std::string_view text, std::string_view mimeType,
                                const MailcapTest& testPasses) {
  for (const std::string& entry : MailcapEntries(text)) {
    const std::vector<std::string> fields = MailcapFields(entry);
    if (fields.size() < 2 || !MailcapTypeMatches(fields[0], mimeType))
      continue;
    std::string print;
    std::string test;
    bool usable = true;
    for (std::size_t i = 2; i < fields.size(); ++i) {
      const std::string_view field = Trimmed(fields[i]);
      const std::size_t equals = field.find('=');
      const std::string name = AsciiLowered(Trimmed(field.substr(0, equals)));
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : Trimmed(field.substr(equals + 1));
      if (name == "needsterminal")
        usable = false;
      else if (name == "test")
        test = value;
      else if (name == "print")
        print = value;
    }
    if (usable && !print.empty() && (test.empty() || testPasses(test)))
      return print;
  }
  return {};
}

}  // namespace quillet_core::posix
