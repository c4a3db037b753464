#include "platform/posix/print_command_lookup.h"

#include <optional>

#include "common/ascii.h"
#include "common/posix/child_process.h"
#include "common/posix/content_type.h"
#include "common/posix/file_io.h"
#include "common/posix/program_search.h"
#include "common/posix/user_folders.h"
#include "platform/posix/mailcap_file.h"
#include "platform/posix/shell_quoting.h"
#include "protocol/office_suite.h"

namespace quillet_core::posix {
namespace {

using quillet_common::AsciiLowered;
using quillet_common::posix::ContentType;
using quillet_common::posix::ContentTypeOfFile;
using quillet_common::posix::FindProgramBeside;
using quillet_common::posix::HomeFolder;
using quillet_protocol::OFFICE_PROGRAMS;
using quillet_protocol::OfficeComponentLibrary;
using quillet_protocol::OfficeDocumentType;
using quillet_protocol::OfficePackage;
using quillet_protocol::OfficeTypeByExtension;
using quillet_protocol::OfficeTypeByMimeType;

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
std::string FirstMailcapPrintCommand(const std::vector<std::string>& files,
                                     std::string_view mimeType, std::string_view file) {
  for (const std::string& path : files) {
    if (const auto text = ReadLookupFile(path)) {
      std::string command = MailcapPrintCommand(*text, mimeType, [&](std::string_view test) {
        return MailcapTestPasses(test, mimeType, file);
      });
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
  const OfficeDocumentType* office = OfficeTypeByExtension(extension);
  return office != nullptr ? std::string(office->mimeType) : std::string();
}

// Has CUPS print the file as plain text.
void PrintAsPlainText(PrintCommand& found) {
  found.handler = PrintHandler::PlainText;
  found.command = std::string(CUPS_PRINT_COMMAND) + " -o document-format=text/plain";
}

// The print command in words of the suite's headless conversion, whose PDF CUPS prints.
std::string OfficeCommand(const std::string& program) {
  return program + " --headless --convert-to pdf %s; lp";
}

// The print command of a MIME type: the first of the user's mailcap, the office suite, the
// system's mailcaps, CUPS.
PrintCommand CommandForType(std::string mimeType, const ShellLookupFiles& systemFiles,
                            std::string_view file) {
  PrintCommand found;
  found.mimeType = std::move(mimeType);
  const auto mailcap = [&](const std::vector<std::string>& files) {
    found.command = FirstMailcapPrintCommand(files, found.mimeType, file);
    if (!found.command.empty())
      found.handler = PrintHandler::Mailcap;
    return !found.command.empty();
  };
  if (const std::string user = UserFile(".mailcap"); !user.empty() && mailcap({user}))
    return found;
  const OfficeDocumentType* office = OfficeTypeByMimeType(found.mimeType);
  if (office != nullptr) {
    found.program = FindProgramBeside(OFFICE_PROGRAMS, OfficeComponentLibrary(office->component));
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
    found.missingPackage = OfficePackage(office->component);
  } else if (CupsConverts(found.mimeType)) {
    found.handler = PrintHandler::Cups;
    found.command = CUPS_PRINT_COMMAND;
  } else if (found.mimeType.starts_with("text/")) {
    PrintAsPlainText(found);
  }
  return found;
}

// Whether the lookup came to something: a command, or a package to suggest for one.
bool Decided(const PrintCommand& found) {
  return found.handler != PrintHandler::None || !found.missingPackage.empty();
}

}  // namespace

// The extension's MIME type and its command; when the name decides nothing, the type the
// file's content shows and its command, any text that nothing else prints going to CUPS as
// plain text (a script, XML, JSON: the printer typesets them all).
PrintCommand FindPrintCommand(std::string_view extension, const ShellLookupFiles& systemFiles,
                              std::string_view file) {
  PrintCommand byName;
  if (extension.size() > 1 && extension[0] == '.') {
    std::string type = MimeTypeOf(AsciiLowered(extension.substr(1)), systemFiles);
    if (!type.empty())
      byName = CommandForType(std::move(type), systemFiles, file);
  }
  if (Decided(byName) || file.empty())
    return byName;
  const ContentType content = ContentTypeOfFile(std::string(file));
  if (content.mimeType.empty())
    return byName;
  PrintCommand byContent = CommandForType(content.mimeType, systemFiles, file);
  if (!Decided(byContent) && content.text)
    PrintAsPlainText(byContent);
  return Decided(byContent) ? byContent : byName;
}

}  // namespace quillet_core::posix
