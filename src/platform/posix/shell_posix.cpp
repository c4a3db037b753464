#include "platform/posix/shell_posix.h"

#include "protocol/cups_queue_name.h"
#include "protocol/job_stream_spool.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/text_conversion.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace quillet_impl::posix {
namespace {

constexpr std::u16string_view kPrintVerb = u"print";

// ASCII lower case, for the case-blind names of MIME types, extensions and mailcap fields.
std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + ('a' - 'A'));
  }
  return lowered;
}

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

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The current user's home folder: $HOME, else the password database's entry; "" when neither.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0')
    return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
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
      if (Lowered(word) == extension)
        return Lowered(type);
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
  std::string pattern = Lowered(Trimmed(field));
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
      const std::string name = Lowered(Trimmed(field.substr(0, equals)));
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

// Whether CUPS converts files of this MIME type by itself.
bool CupsConverts(std::string_view mimeType) {
  return mimeType == "text/plain" || mimeType == "application/pdf" ||
         mimeType == "application/postscript" || mimeType.starts_with("image/");
}

// The path as the started command receives it: one that begins with '-' gets "./" in front,
// so that no program takes it for an option.
std::string PathArgument(std::u16string_view path) {
  std::string utf8 = WideToUtf8(path);
  if (!utf8.empty() && utf8[0] == '-')
    utf8.insert(0, "./");
  return utf8;
}

// The full path of a program: itself when it holds a '/', else the first executable of that
// name in $PATH; "" when there is none.
std::string ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Makes `fd` the descriptor `target` of a child about to exec, without close-on-exec.
bool PlaceDescriptor(int fd, int target) {
  if (fd == target)
    return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

}  // namespace

// Single-quotes the text for a POSIX shell.
std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// Fills in a mailcap command, following the shell's quoting to quote each value for its place.
std::string ExpandMailcapCommand(std::string_view command, std::string_view file,
                                 std::string_view mimeType, bool& usesFile) {
  enum class Quoting { None, Single, Double };
  Quoting quoting = Quoting::None;
  usesFile = false;
  // Literal text for the shell at the current place in the command.
  const auto literal = [&quoting](std::string_view text) {
    std::string out;
    switch (quoting) {
      case Quoting::None:
        return ShellQuoted(text);
      case Quoting::Single:
        for (const char c : text)
          out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
      case Quoting::Double:
        for (const char c : text) {
          if (c == '$' || c == '`' || c == '\\' || c == '"')
            out += '\\';
          out += c;
        }
        return out;
    }
    return out;
  };
  std::string result;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const char next = i + 1 < command.size() ? command[i + 1] : '\0';
    if (c == '%') {
      if (next == 's') {
        result += literal(file);
        usesFile = true;
        ++i;
      } else if (next == 't') {
        result += literal(mimeType);
        ++i;
      } else if (next == '{') {
        const std::size_t close = command.find('}', i);
        if (close == std::string_view::npos) {
          result += c;  // not a parameter after all
        } else {
          i = close;  // no parameters are known: the parameter is empty
        }
      } else if (next == '%') {
        result += '%';
        ++i;
      } else {
        result += c;
      }
      continue;
    }
    if (c == '\\' && next == '%') {
      result += '%';
      ++i;
      continue;
    }
    result += c;
    if (quoting == Quoting::Single) {
      if (c == '\'')
        quoting = Quoting::None;
    } else if (c == '\\' && next != '\0') {
      result += next;  // the escaped character has no meaning for the quoting
      ++i;
    } else if (quoting == Quoting::None && c == '\'') {
      quoting = Quoting::Single;
    } else if (quoting == Quoting::None && c == '"') {
      quoting = Quoting::Double;
    } else if (quoting == Quoting::Double && c == '"') {
      quoting = Quoting::None;
    }
  }
  return result;
}

// The extension of the file name (the part after the last '/'), from its last dot on; a name
// that is all extension, like ".profile", counts as one.
std::u16string PosixShell::FindExtension(std::u16string_view path) {
  const auto slash = path.find_last_of(u'/');
  const auto name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of(u'.');
  return dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot));
}

// The extension's MIME type (user's mime.types first), then its mailcap print command, else CUPS
// itself for the types it converts.
PosixShell::PrintCommand PosixShell::FindCommand(std::u16string_view extension) const {
  PrintCommand found;
  if (extension.empty() || extension[0] != u'.')
    return found;
  const std::string wanted = Lowered(WideToUtf8(extension.substr(1)));
  if (wanted.empty())
    return found;
  for (const std::string& file : SearchPath(".mime.types", systemFiles_.mimeTypes)) {
    if (const auto text = ReadTextFile(file)) {
      found.mimeType = MimeTypeIn(*text, wanted);
      if (!found.mimeType.empty())
        break;
    }
  }
  if (found.mimeType.empty())
    return found;
  for (const std::string& file : SearchPath(".mailcap", systemFiles_.mailcaps)) {
    if (const auto text = ReadTextFile(file)) {
      found.command = MailcapPrintCommand(*text, found.mimeType);
      if (!found.command.empty())
        return found;
    }
  }
  if (CupsConverts(found.mimeType))
    found.command = CUPS_PRINT_COMMAND;
  return found;
}

// Looks up the print command of the extension's MIME type.
std::u16string PosixShell::AssociatedCommand(std::u16string_view extension,
                                             std::u16string_view verb) {
  if (verb != kPrintVerb)
    return {};
  return Utf8ToWide(FindCommand(extension).command);
}

// Prints the file with its type's command: CUPS itself as an argument vector, a mailcap
// command through the shell with the file quoted in it.
void PosixShell::UsePrinter(std::u16string_view printerName) {
  SetPrinterQueue(CupsQueueName(printerName));
}

bool PosixShell::ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) {
  if (verb != kPrintVerb)
    return false;
  const PrintCommand found = FindCommand(FindExtension(path));
  if (found.command.empty())
    return false;
  const std::string file = PathArgument(path);
  if (found.command == CUPS_PRINT_COMMAND)
    return StartDetached({std::string(CUPS_PRINT_COMMAND), "--", file}, "");
  bool usesFile = false;
  const std::string command = ExpandMailcapCommand(found.command, file, found.mimeType, usesFile);
  // A command without %s reads the file on its standard input.
  return StartDetached({"/bin/sh", "-c", command}, usesFile ? "" : file);
}

// Prints the file as plain text through CUPS.
bool PosixShell::StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) {
  const std::string file = PathArgument(path);
  if (!StartDetached({std::string(CUPS_PRINT_COMMAND), "--", file}, ""))
    return false;
  commandLine = Utf8ToWide(std::string(CUPS_PRINT_COMMAND) + " -- " + ShellQuoted(file));
  return true;
}

// Double fork: the printing process belongs to no session with a terminal and is nobody's
// child here, so it never stays a zombie; a close-on-exec pipe tells whether exec succeeded.
bool PosixShell::StartDetached(const std::vector<std::string>& argv,
                               const std::string& inputFile) const {
  const std::string program = ResolveProgram(argv[0]);
  if (program.empty())
    return false;
  const UniqueFd input(
      ::open(inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!input || !output)
    return false;

  // Everything the children use is made before fork: after it they only make system calls.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!queue_.empty() && (text.starts_with("PRINTER=") || text.starts_with("LPDEST=")))
      continue;
    environment.emplace_back(text);
  }
  if (!queue_.empty()) {
    environment.push_back("PRINTER=" + queue_);
    environment.push_back("LPDEST=" + queue_);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  // The driver's secret goes with the job lp prints, and out of the environment, so that the
  // job reaches this conversion alone (printer/spool/job_stream.h).
  const std::string secretVariable(quillet_protocol::SECRET_VARIABLE);
  if (const char* secret = std::getenv(secretVariable.c_str());
      secret != nullptr && argv[0] == CUPS_PRINT_COMMAND) {
    arguments.insert(arguments.begin() + 1,
                     {"-o", std::string(quillet_protocol::SECRET_OPTION) + "=" + secret});
    ::unsetenv(secretVariable.c_str());
  }
  std::vector<char*> args;
  for (std::string& argument : arguments)
    args.push_back(argument.data());
  args.push_back(nullptr);

  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0)
    return false;
  const UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);

  const pid_t child = ::fork();
  if (child < 0)
    return false;
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0)
      ::_exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
      ::sigaction(signal, &standard, nullptr);
    int error = 0;
    if (PlaceDescriptor(input.get(), 0) && PlaceDescriptor(output.get(), 1) &&
        PlaceDescriptor(output.get(), 2)) {
      ::execve(program.c_str(), args.data(), envp.data());
    }
    error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(reportWrite.get(), &error, sizeof error);
    ::_exit(127);
  }
  reportWrite.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;  // the second fork failed
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(reportRead.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == 0;  // the pipe closed on exec without a word
}

}  // namespace quillet_impl::posix
