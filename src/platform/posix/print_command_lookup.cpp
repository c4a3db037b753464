#include "platform/posix/print_command_lookup.h"

#include <optional>
#include <sstream>

#include "common/ascii.h"
#include "common/posix/file_io.h"
#include "common/posix/user_folders.h"

namespace quillet_impl::posix {
namespace {

using quillet_common::AsciiLowered;
using quillet_common::posix::HomeFolder;

// Whether the byte is a blank between words.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The text without blanks at either end.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// The user's file `name` in the home folder, then the system's files.
std::vector<std::string> SearchPath(const char* name, const std::vector<std::string>& system) {
  std::vector<std::string> files;
  const std::string home = HomeFolder();
  if (!home.empty())
    files.push_back(home + "/" + name);
  files.insert(files.end(), system.begin(), system.end());
  return files;
}

// The MIME type that a mime.types text gives the extension (lower case, no dot); "" if none.
std::string MimeTypeIn(std::string_view text, std::string_view extension) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string type;
    if (!(words >> type) || type[0] == '#')
      continue;
    std::string word;
    while (words >> word) {
      if (word[0] == '#')
        break;
      if (AsciiLowered(word) == extension)
        return AsciiLowered(type);
    }
  }
  return {};
}

// The mailcap entries of a text: continuation lines joined, comments dropped, one entry a line.
std::vector<std::string> MailcapEntries(std::string_view text) {
  std::vector<std::string> entries;
  std::string current;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (current.empty() && (Trimmed(line).empty() || Trimmed(line)[0] == '#'))
      continue;
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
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

// The print command of the first entry for the MIME type that has one and needs neither a test
// nor a terminal (commands are started without one); "" when there is none.
std::string MailcapPrintCommand(std::string_view text, std::string_view mimeType) {
  for (const std::string& entry : MailcapEntries(text)) {
    const std::vector<std::string> fields = MailcapFields(entry);
    if (fields.size() < 2 || !MailcapTypeMatches(fields[0], mimeType))
      continue;
    std::string print;
    bool usable = true;
    for (std::size_t i = 2; i < fields.size(); ++i) {
      const std::string_view field = Trimmed(fields[i]);
      const std::size_t equals = field.find('=');
      const std::string name = AsciiLowered(Trimmed(field.substr(0, equals)));
      if (name == "test" || name == "needsterminal")
        usable = false;
      else if (name == "print" && equals != std::string_view::npos)
        print = std::string(Trimmed(field.substr(equals + 1)));
    }
    if (usable && !print.empty())
      return print;
  }
  return {};
}

// The content of a lookup file; nothing when it cannot be read.
std::optional<std::string> ReadLookupFile(const std::string& path) {
  std::string text;
  if (!quillet_common::posix::ReadRegularFile(path, text))
    return std::nullopt;
  return text;
}

// Whether CUPS converts files of this MIME type by itself.
bool CupsConverts(std::string_view mimeType) {
  return mimeType == "text/plain" || mimeType == "application/pdf" ||
         mimeType == "application/postscript" || mimeType.starts_with("image/");
}

}  // namespace

// The extension's MIME type (user's mime.types first), then its mailcap print command, else CUPS
// itself for the types it converts.
PrintCommand FindPrintCommand(std::string_view extension, const ShellLookupFiles& systemFiles) {
  PrintCommand found;
  if (extension.empty() || extension[0] != '.')
    return found;
  const std::string wanted = AsciiLowered(extension.substr(1));
  if (wanted.empty())
    return found;
  for (const std::string& file : SearchPath(".mime.types", systemFiles.mimeTypes)) {
    if (const auto text = ReadLookupFile(file)) {
      found.mimeType = MimeTypeIn(*text, wanted);
      if (!found.mimeType.empty())
        break;
    }
  }
  if (found.mimeType.empty())
    return found;
  for (const std::string& file : SearchPath(".mailcap", systemFiles.mailcaps)) {
    if (const auto text = ReadLookupFile(file)) {
      found.command = MailcapPrintCommand(*text, found.mimeType);
      if (!found.command.empty())
        return found;
    }
  }
  if (CupsConverts(found.mimeType))
    found.command = CUPS_PRINT_COMMAND;
  return found;
}

}  // namespace quillet_impl::posix
