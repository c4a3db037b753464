// A double of the shell: associations from a table, launches recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace quillet_test {

// Answers lookups from maps the test fills and appends each launch to a vector the test can read
// afterwards; no command is run. The two bool switches decide what a launch returns, but it is
// recorded either way. A launch ends only when the test calls EndLaunch, which hands the exit code
// to the handler last given to WatchLaunches.
class FakeShell : public quillet_core::platform::Shell {
 public:
  std::u16string FindExtension(std::u16string_view path) override {
    ++lookups;
    const auto slash = path.find_last_of(u'/');
    const auto name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    // Only the part after the last slash is searched, so a dot in a folder name does not count:
    // "/a.b/file" gives "", "/a/x.tar.gz" gives ".gz", dot included.
    const auto dot = name.find_last_of(u'.');
    return dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot));
  }
  std::u16string AssociatedCommand(std::u16string_view extension,
                                   std::u16string_view verb) override {
    // The key must match exactly, case included: ".txt" with "print" looks up ".txt|print". A
    // missing entry gives "".
    const auto it = commands.find(std::u16string(extension) + u"|" + std::u16string(verb));
    return it == commands.end() ? std::u16string() : it->second;
  }
  void UsePrinter(std::u16string_view printerName) override { printer = printerName; }
  bool ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) override {
    executed.push_back(std::u16string(verb) + u" " + std::u16string(path));
    return executeWorks;
  }
  bool StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) override {
    // Filled in even when plainTextWorks is false.
    commandLine = u"plain-text-print \"" + std::u16string(path) + u"\"";
    plainTextPrints.push_back(std::u16string(path));
    return plainTextWorks;
  }
  void WatchLaunches(quillet_core::platform::LaunchEndHandler handler) override {
    launchEndHandler = std::move(handler);
  }

  // Tells the watcher that the launched command ended, as a shell that follows it would.
  void EndLaunch(std::int32_t exitCode, std::u16string errorText = {}) {
    // Does nothing until WatchLaunches has stored a handler.
    if (launchEndHandler)
      launchEndHandler({exitCode, std::move(errorText)});
  }

  std::u16string InstallAdvice(std::u16string_view extension) override {
    const auto it = advice.find(std::u16string(extension));
    return it == advice.end() ? std::u16string() : it->second;
  }

  // "extension|verb" -> command.
  std::map<std::u16string, std::u16string> commands;
  // extension -> what to install to print it.
  std::map<std::u16string, std::u16string> advice;
  bool executeWorks = true;
  bool plainTextWorks = true;
  int lookups = 0;
  std::u16string printer;  // the printer launches go to
  std::vector<std::u16string> executed;
  std::vector<std::u16string> plainTextPrints;
  quillet_core::platform::LaunchEndHandler launchEndHandler;
};

}  // namespace quillet_test
