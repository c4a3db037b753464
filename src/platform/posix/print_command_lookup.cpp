#include "platform/posix/print_command_lookup.h"

#include <optional>

#include "common/ascii.h"
#include "common/posix/child_process.h"
#include "common/posix/file_io.h"
#include "common/posix/office_suite.h"
#include "common/posix/user_folders.h"
#include "common/text_lines.h"
#include "platform/posix/shell_quoting.h"

namespace quillet_core::posix {
namespace {

using quillet_common::AsciiEqualsIgnoringCase;
using quillet_common::AsciiLowered;
using quillet_common::IsBlank;
using quillet_common::SkipBlanks;
using quillet_common::SplitLines;
using quillet_common::posix::HomeFolder;
using quillet_common::posix::OfficeDocumentType;

// The text without blanks at either end.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// The user's file `name` in the home folder ("" when there is no home folder).
std::string UserFile(const char* name) {
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/" + name;
}

// The user's file `name` in the home folder, then the system's files.
std::vector<std::string> SearchPath(const char* name, const std::vector<std::string>& system) {
  std::vector<std::string> files;
  if (std::string user = UserFile(name); !user.empty())
    files.push_back(std::move(user));
  files.insert(files.end(), system.begin(), system.end());
  return files;
}

// The MIME type that a mime.types text gives the extension (lower case, no dot); "" if none.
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

// Whether a mailcap entry's test command passes: run through /bin/sh, silent, in a process group
// of its own (ended with all it started when the limit is up), it exits with 0. A test that
// needs the file passes when there is no file to test yet.
bool MailcapTestPasses(std::string_view test, std::string_view mimeType, std::string_view file) {
  bool usesFile = false;
  const std::string command = ExpandMailcapCommand(test, file, mimeType, usesFile);
  if (usesFile && file.empty())
    return true;
  quillet_common::posix::SpawnRequest request;
  request.argv = {"/bin/sh", "-c", command};
  request.group = quillet_common::posix::ChildGroup::Own;
  return quillet_common::posix::RunToEnd(request, MAILCAP_TEST_LIMIT).Succeeded();
}

// The print command of the first entry for the MIME type that has one, needs no terminal
// (commands are started without one) and passes its test; "" when there is none.
std::string MailcapPrintCommand(std::string_view text, std::string_view mimeType,
                                std::string_view file) {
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
    if (usable && !print.empty() && (test.empty() || MailcapTestPasses(test, mimeType, file)))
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

// The print command of the first of the mailcap files that has one for the MIME type.
std::string MailcapPrintCommand(const std::vector<std::string>& files, std::string_view mimeType,
                                std::string_view file) {
  for (const std::string& path : files) {
    if (const auto text = ReadLookupFile(path)) {
      std::string command = MailcapPrintCommand(*text, mimeType, file);
      if (!command.empty())
        return command;
    }
  }
  return {};
}

// The MIME type of the extension (lower case, no dot): the user's mime.types first, then the
// system's, then the office suite's own types; "" when none knows it.
std::string MimeTypeOf(const std::string& extension, const ShellLookupFiles& systemFiles) {
  for (const std::string& file : SearchPath(".mime.types", systemFiles.mimeTypes)) {
    if (const auto text = ReadLookupFile(file)) {
      std::string type = MimeTypeIn(*text, extension);
      if (!type.empty())
        return type;
    }
  }
  const OfficeDocumentType* office = quillet_common::posix::OfficeTypeByExtension(extension);
  return office != nullptr ? std::string(office->mimeType) : std::string();
}

// The print command in words of the suite's headless conversion, whose PDF CUPS prints.
std::string OfficeCommand(const std::string& program) {
  return program + " --headless --convert-to pdf %s; lp";
}

}  // namespace

// The extension's MIME type, then the first of: the user's mailcap, the office suite, the
// system's mailcaps, CUPS.
PrintCommand FindPrintCommand(std::string_view extension, const ShellLookupFiles& systemFiles,
                              std::string_view file) {
  PrintCommand found;
  if (extension.empty() || extension[0] != '.')
    return found;
  const std::string wanted = AsciiLowered(extension.substr(1));
  if (wanted.empty())
    return found;
  found.mimeType = MimeTypeOf(wanted, systemFiles);
  if (found.mimeType.empty())
    return found;
  const auto mailcap = [&](const std::vector<std::string>& files) {
    found.command = MailcapPrintCommand(files, found.mimeType, file);
    if (!found.command.empty())
      found.handler = PrintHandler::Mailcap;
    return !found.command.empty();
  };
  if (const std::string user = UserFile(".mailcap"); !user.empty() && mailcap({user}))
    return found;
  const OfficeDocumentType* office = quillet_common::posix::OfficeTypeByMimeType(found.mimeType);
  if (office != nullptr) {
    found.program = quillet_common::posix::FindOfficeProgram(office->component);
    if (!found.program.empty()) {
      found.handler = PrintHandler::Office;
      found.officeType = office;
      found.command = OfficeCommand(found.program);
      return found;
    }
  }
  if (mailcap(systemFiles.mailcaps))
    return found;
  if (office != nullptr) {
    found.missingPackage = quillet_common::posix::OfficePackage(office->component);
  } else if (CupsConverts(found.mimeType)) {
    found.handler = PrintHandler::Cups;
    found.command = CUPS_PRINT_COMMAND;
  } else if (found.mimeType.starts_with("text/")) {
    found.handler = PrintHandler::PlainText;
    found.command = std::string(CUPS_PRINT_COMMAND) + " -o document-format=text/plain";
  }
  return found;
}

}  // namespace quillet_core::posix
