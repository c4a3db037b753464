// Shell port: the system's print commands for file types, and hidden launches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillet_core::platform {

// How a command that the shell launched ended.
struct LaunchEnd {
  std::int32_t exitCode = 0;  // a command killed by a signal reads 128 + its number
  std::u16string errorText;   // what it wrote to its standard error, on one line ("" if nothing)
  // Told for a command that failed: the print system still holds a job that the command sent
  // (by this conversion's secret), which the run follows like any other.
  bool jobQueued = false;
};
using LaunchEndHandler = std::function<void(const LaunchEnd&)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // The printer that what is printed through the shell goes to, where the system lets a launch
  // name it (on Windows the registered commands print to the default printer: nothing to do).
  virtual void UsePrinter(std::u16string_view /*printerName*/) {}

  // The extension of the path's file name, from its last dot on ("" when it has none).
  virtual std::u16string FindExtension(std::u16string_view path) = 0;

  // The command line registered for `verb` on files with `extension`; "" when there is none.
  virtual std::u16string AssociatedCommand(std::u16string_view extension,
                                           std::u16string_view verb) = 0;

  // The command line registered for `verb` on the file: by its extension, or where the system
  // can tell a file's type by its content, by that when the extension gives none.
  virtual std::u16string AssociatedCommandOfFile(std::u16string_view path,
                                                 std::u16string_view verb) {
    const std::u16string extension = FindExtension(path);
    return extension.empty() ? std::u16string() : AssociatedCommand(extension, verb);
  }

  // Runs `verb` on the file through the system's registered command, hidden, without waiting
  // for it to end; false when it cannot be started.
  virtual bool ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) = 0;

  // Starts the system's plain-text printing of the file, hidden; `commandLine` receives the
  // command that was started. False when it cannot be started.
  virtual bool StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) = 0;

  // Has `handler` called on the run loop's thread when a command that ExecuteVerbHidden or
  // StartPlainTextPrint starts from now on ends. A shell whose launches hand the work to the
  // system, and cannot see the command end, never calls it (the default).
  virtual void WatchLaunches(LaunchEndHandler /*handler*/) {}

  // What to install so that files with `extension` get a print command ("" when nothing is
  // known to help), for a line after the one that says there is none.
  virtual std::u16string InstallAdvice(std::u16string_view /*extension*/) { return {}; }
};

}  // namespace quillet_core::platform
