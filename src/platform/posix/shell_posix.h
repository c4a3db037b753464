// The shell on POSIX: print commands registered for MIME types (print_command_lookup.h), and
// hidden launches that print to the PDF printer's queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix/child_process.h"
#include "common/posix/unique_fd.h"
#include "platform/posix/fd_watcher.h"
#include "platform/posix/print_command_lookup.h"
#include "platform/posix/shell_quoting.h"
#include "platform/shell.h"

namespace quillet_core::posix {

class PosixShell : public platform::Shell {
 public:
  PosixShell() = default;
  explicit PosixShell(ShellLookupFiles systemFiles) : systemFiles_(std::move(systemFiles)) {}
  // A shell whose launches can be watched (WatchLaunches) on the loop that `watcher` belongs to.
  explicit PosixShell(FdWatcher& watcher, ShellLookupFiles systemFiles = {})
      : systemFiles_(std::move(systemFiles)), watcher_(&watcher) {}
  ~PosixShell() override;
  PosixShell(const PosixShell&) = delete;
  PosixShell& operator=(const PosixShell&) = delete;

  // The queue that started print commands print to (PRINTER and LPDEST, or the driver's preset
  // of it when the driver names one); unset until given.
  void SetPrinterQueue(std::string queue) {
    printerQueue_ = queue;
    queue_ = std::move(queue);
  }

  // Children print to the driver's preset, which is one of a member of the printer's pool; with
  // none, to a member of the pool that no other conversion holds, held from now on while the
  // shell lasts; to the printer's queue itself when it has no pool (PRINTER and LPDEST name it).
  void UsePrinter(std::u16string_view printerName) override;

  std::u16string FindExtension(std::u16string_view path) override;
  std::u16string AssociatedCommand(std::u16string_view extension,
                                   std::u16string_view verb) override;
  std::u16string AssociatedCommandOfFile(std::u16string_view path,
                                         std::u16string_view verb) override;
  bool ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) override;
  bool StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) override;
  std::u16string InstallAdvice(std::u16string_view extension) override;

  // The commands started from now on are watched through the loop (with a watcher, and where
  // the kernel gives process descriptors); their standard error goes to a bounded buffer that
  // the handler receives, instead of /dev/null.
  void WatchLaunches(platform::LaunchEndHandler handler) override { handler_ = std::move(handler); }

  // As much of a watched command's standard error as is kept.
  static constexpr std::size_t ERROR_TEXT_LIMIT = 4096;

 private:
  // One started command; `errors` is the buffer of its standard error when it is watched.
  struct Launch {
    quillet_common::posix::ChildProcess child;
    quillet_common::posix::UniqueFd errors;
    int watchedFd = -1;
  };

  // The watched command's process descriptor is readable: it has ended.
  void OnLaunchEnded(Launch* launch);

  // Notes the driver's secret for this conversion's jobs while the environment still holds it.
  void RememberJobSecret();

  // What started commands print to: the driver's preset of the queue for this conversion's
  // launches (printer/driver/launch_destination.h) when there is one, else the queue.
  std::string Destination() const;

  // Starts the office suite's conversion of `file` to a PDF, which lp then prints.
  bool StartOfficePrint(const PrintCommand& found, const std::string& file);
  // Starts `argv` hidden, in the run's process group (else a session of its own); `inputFile` is
  // its standard input ("" for /dev/null). argv[0] is looked up on PATH.
  bool StartHidden(const std::vector<std::string>& argv, const std::string& inputFile);

  ShellLookupFiles systemFiles_;
  FdWatcher* watcher_ = nullptr;
  platform::LaunchEndHandler handler_;
  std::string printerQueue_;                  // the printer's own queue, its pool's name
  std::string queue_;                         // that queue or a member of its pool
  std::string jobSecret_;                     // what the jobs of this conversion's launches carry
  quillet_common::posix::UniqueFd poolHold_;  // the lock of the pool member `queue_` names
  // The commands started, kept until they have ended and been reaped; one still running when
  // the shell goes away is left to the run's group, which ends it with the run.
  std::vector<std::unique_ptr<Launch>> launched_;
};

}  // namespace quillet_core::posix
