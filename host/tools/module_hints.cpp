#include "module_hints.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/errno_reason.h"

namespace quillet_host::convert {

namespace {

constexpr std::string_view kWarning = "Quillet Warning: ";
constexpr std::string_view kError = "Quillet Error: ";

// The installer's log: beside the installer, which the module looks for first in PDFConverter/
// beside itself, then beside itself.
std::string InstallLogPath(const std::string& modulePath) {
  const std::filesystem::path folder = std::filesystem::path(modulePath).parent_path();
  const std::filesystem::path sub = folder / "PDFConverter";
  if (::access((sub / "install").c_str(), F_OK) == 0)
    return (sub / "install.log").string();
  return (folder / "install.log").string();
}

std::string ServerHint(const HintContext& context) {
  return "the print server (" + context.server +
         ") did not answer: is it running? (systemctl status cups)";
}

// The hint for one error line.
std::string HintFor(std::string_view text, const HintContext& context) {
  if (text.starts_with("Printer installer failed") ||
      text.starts_with("Printer installer taking too long")) {
    std::string hint = "the installer's log is " + InstallLogPath(context.modulePath);
    if (context.serverUnreachable)
      hint += "; " + ServerHint(context);
    return hint;
  }
  if (text.starts_with("ShellExecuteEx for '")) {
    // "... failed with error code N": N is the error number of starting the program.
    const std::size_t at = text.rfind(' ');
    int code = 0;
    const std::string_view number = text.substr(at + 1);
    if (std::from_chars(number.data(), number.data() + number.size(), code).ec == std::errc()) {
      const std::size_t open = text.find('\'');
      const std::size_t close = text.rfind('\'');
      const std::string program(text.substr(open + 1, close - open - 1));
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
                                   const HintContext& context) {
  std::vector<ShownLine> shown;
  for (const std::string& line : console) {
    const std::string_view text(line);
    if (text.starts_with(kWarning)) {
      shown.push_back({line, ""});
    } else if (failed && text.starts_with(kError)) {
      shown.push_back({line, HintFor(text.substr(kError.size()), context)});
    }
  }
  return shown;
}

}  // namespace quillet_host::convert
