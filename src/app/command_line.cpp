#include "app/command_line.h"

#include <algorithm>

#include "app/quillet_app.h"
#include "app/report.h"
#include "app/version_banner.h"

namespace quillet_core {
namespace {

char16_t FoldCase(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c;
}

// Compares an option name with one of ours (lower case ASCII), ignoring case.
bool NameIs(std::u16string_view name, std::u16string_view ours) {
  return std::ranges::equal(name, ours, [](char16_t a, char16_t b) { return FoldCase(a) == b; });
}

bool RejectArgument(QuilletApp& app, const std::u16string& argument) {
  Report(app.ports.console, "Error: Unknown paramater '%s'.\n", argument);
  return false;
}

}  // namespace

bool ParseCommandLine(QuilletApp& app, std::span<const std::u16string> args) {
  // Starts at 1 because entry 0 is the program's own path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::u16string& argument = args[i];
    if (!argument.starts_with(u"--"))
      return RejectArgument(app, argument);
    const std::size_t equals = argument.find(u'=');
    if (equals == std::u16string::npos)
      return RejectArgument(app, argument);

    // The first '=' splits the option: in "--Config-ID=a=b" it is at 11, so the name is the 9
    // characters after the dashes and the value is "a=b".
    const std::u16string_view name = std::u16string_view(argument).substr(2, equals - 2);
    const std::u16string_view value = std::u16string_view(argument).substr(equals + 1);
    if (NameIs(name, u"config-file")) {
      app.configFile = value;
    } else if (NameIs(name, u"config-id")) {
      // "--pause=" is accepted and its value ignored.
      app.configId = value;
    } else if (!NameIs(name, u"pause")) {
      return RejectArgument(app, argument);
    }
  }
  // An empty value counts as not given, so "--config-id=" alone ends in the notice.
  if (!app.configId.empty() || !app.configFile.empty())
    return true;

  PrintVersionBanner(app);
  app.ports.console.Write(STANDALONE_NOTICE);
  return false;
}

}  // namespace quillet_core
