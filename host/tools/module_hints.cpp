#include "module_hints.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "common/errno_reason.h"
#include "common/posix/program_search.h"
#include "protocol/install_log.h"

namespace quillet_host::convert {

namespace {

constexpr std::string_view kWarning = "Quillet Warning: ";
constexpr std::string_view kError = "Quillet Error: ";
constexpr std::string_view kInfo = "Quillet Info: ";
// The module's advice on what to install for a type that nothing prints (the shell adapter's
// InstallAdvice): "LibreOffice prints '.odt' files; install it with the Debian package ...".
constexpr std::string_view kInstallAdvice = "install it with the Debian package ";

// The installer's log. The module starts it with root's rights, so it writes the system's log
// folder (or $QUILLET_LOG_DIR's); an installer of a build tree older than that folder left its
// log beside itself, which the module looks for first in PDFConverter/ beside itself.
std::string InstallLogPath(const std::string& modulePath) {
  const std::filesystem::path logged =
      std::filesystem::path(quillet_protocol::InstallLogFolder(
          {std::getenv(quillet_protocol::LOG_DIR_VARIABLE), nullptr, nullptr}, true)) /
      quillet_protocol::INSTALL_LOG_NAME;
  if (::access(logged.c_str(), F_OK) == 0)
    return logged.string();
  const std::filesystem::path folder = std::filesystem::path(modulePath).parent_path();
  const std::filesystem::path sub = folder / "PDFConverter";
  const std::filesystem::path beside =
      (::access((sub / "install").c_str(), F_OK) == 0 ? sub : folder) / "install.log";
  return ::access(beside.c_str(), F_OK) == 0 ? beside.string() : logged.string();
}

// The module's line when pkexec's dialog was dismissed or sudo refused (the user's "no").
constexpr std::string_view kElevationDeclined = "Quillet Info: User canceled elevation prompt.";
// How much of the installer's log end is read for its last words.
constexpr std::streamoff kLogTailBytes = 4096;
constexpr std::size_t kLogLineMaxBytes = 240;

// The last line the installer wrote into its log; "" when it cannot be read.
std::string LastLogLine(const std::string& path) {
  std::ifstream log(path, std::ios::binary | std::ios::ate);
  if (!log)
    return "";
  const std::streamoff size = log.tellg();
  log.seekg(std::max<std::streamoff>(0, size - kLogTailBytes));
  std::string tail((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' '))
    tail.pop_back();
  std::string line = tail.substr(tail.find_last_of('\n') + 1);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20)
      c = ' ';
  }
  if (line.size() > kLogLineMaxBytes)
    line = line.substr(0, kLogLineMaxBytes) + "...";
  return line;
}

// The helper that gives the installer root's rights: what the module looks for on PATH.
bool ElevationHelperFound() {
  const char* path = std::getenv("PATH");
  const std::string_view searchPath =
      path != nullptr ? path : quillet_common::posix::DEFAULT_SEARCH_PATH;
  return !quillet_common::posix::FindOnSearchPath("pkexec", searchPath).empty() ||
         !quillet_common::posix::FindOnSearchPath("sudo", searchPath).empty();
}

std::string ServerHint(const HintContext& context) {
  return "the print server (" + context.server +
         ") did not answer: is it running? (systemctl status cups)";
}

// The hint for one error line.
std::string HintFor(std::string_view text, const HintContext& context) {
  if (text.starts_with("Printer installer failed")) {
    // It ran with root's rights and ended with a failure: its log says why.
    const std::string log = InstallLogPath(context.modulePath);
    const std::string last = LastLogLine(log);
    std::string hint = "the printer installer ran and refused" +
                       (last.empty() ? std::string() : ": " + last) + " (its log is " + log + ")";
    if (context.serverUnreachable)
      hint += "; " + ServerHint(context);
    return hint;
  }
  if (text.starts_with("Printer installer taking too long")) {
    std::string hint = "the installer's log is " + InstallLogPath(context.modulePath);
    if (context.serverUnreachable)
      hint += "; " + ServerHint(context);
    return hint;
  }
  if (text.starts_with("Failed to start the printer installer") && context.elevationDeclined)
    return "the printer installer was not given root's rights: pkexec or sudo was refused";
  if (text.starts_with("ShellExecuteEx for '")) {
    // "... failed with error code N": N is the error number of starting the program.
    const std::size_t at = text.rfind(' ');
    int code = 0;
    const std::string_view number = text.substr(at + 1);
    if (std::from_chars(number.data(), number.data() + number.size(), code).ec == std::errc()) {
      const std::size_t open = text.find('\'');
      const std::size_t close = text.rfind('\'');
      const std::string program(text.substr(open + 1, close - open - 1));
      // The installer is there but nothing could start it as root.
      if (code == ENOENT && quillet_common::posix::IsRunnableFile(program) &&
          !ElevationHelperFound()) {
        return "the printer installer '" + program +
               "' must run as root, and neither pkexec nor sudo is on PATH: install one of "
               "them, or run the conversion as root";
      }
      return "the printer installer '" + program +
             "' could not be started: " + quillet_common::ErrnoReason(code);
    }
    return "";
  }
  if (text.starts_with("Failed to initialize Zendrel"))
    return "this queue is not a Quillet PDF printer: choose another one with --printer";
  // Any other trouble with the printer may come from a print server that is down.
  if (context.serverUnreachable && text.find("rinter") != std::string_view::npos)
    return ServerHint(context);
  return "";
}

}  // namespace

std::vector<ShownLine> LinesToShow(const std::vector<std::string>& console, bool failed,
                                   const HintContext& given) {
  HintContext context = given;
  context.elevationDeclined =
      std::find(console.begin(), console.end(), kElevationDeclined) != console.end();
  std::vector<ShownLine> shown;
  for (const std::string& line : console) {
    const std::string_view text(line);
    if (text.starts_with(kWarning) ||
        (text.starts_with(kInfo) && text.find(kInstallAdvice) != std::string_view::npos)) {
      shown.push_back({line, ""});
    } else if (failed && text.starts_with(kError)) {
      shown.push_back({line, HintFor(text.substr(kError.size()), context)});
    }
  }
  return shown;
}

}  // namespace quillet_host::convert
