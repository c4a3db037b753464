// The spooler on POSIX: the CUPS scheduler named by the usual client settings (CUPS_SERVER,
// client.conf), where each printer is a queue named after it.
//
// A queue is looked up once per run: PrinterExists always asks the scheduler (and remembers the
// answer, with the queue's PPD); opening a printer, reading its driver's files and resetting its
// user defaults reuse a queue found before instead of asking again. A queue deleted meanwhile shows
// in what the scheduler then answers (no job, no PPD).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix/lpoptions_file.h"
#include "platform/spooler.h"

namespace quillet_core::posix {

class CupsSpooler : public platform::Spooler {
 public:
  CupsSpooler() = default;

  bool PrinterExists(std::u16string_view printerName) override;
  std::unique_ptr<platform::OpenPrinter> Open(std::u16string_view printerName) override;
  bool DriverDependentFiles(std::u16string_view printerName,
                            std::vector<std::u16string>& files) override;
  bool ResetUserDefaults(std::u16string_view printerName) override;

 private:
  // Whether the queue exists: known from before, or asked now.
  bool Known(const std::string& queue);
  // Asks the scheduler, and remembers the queue when it has it.
  bool AskFor(const std::string& queue);

  std::set<std::string> found_;              // the queues the scheduler had, by the names asked for
  std::map<std::string, std::string> ppds_;  // their PPDs, as last fetched
};

// The values of the `*QuilletDriverFile: "..."` lines of a PPD's text, in order.
std::vector<std::string> PpdDriverFiles(std::string_view ppd);

// The lpoptions file's editing (common/posix/lpoptions_file.h).
using quillet_common::posix::WithoutQueueOptions;

}  // namespace quillet_core::posix
