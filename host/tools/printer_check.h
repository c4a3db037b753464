// PrinterCheck: asks the print server (CUPS_SERVER, as libcups picks it) about the queue a
// conversion will print to: whether it is there, and whether it is a Quillet PDF printer.
// quillet-convert asks before any module starts for a printer named on its command line, and
// for the default printer only after a failed conversion (for the hints). libcups is loaded on
// the first call, not at the program's start.
#pragma once

#include <string>

namespace quillet_host::convert {

struct PrinterState {
  enum class Kind {
    Ours,         // the queue is there and is a Quillet PDF printer
    Missing,      // the server answered: no such queue
    NotOurs,      // the queue is there but prints elsewhere
    Member,       // the queue is one of a Quillet PDF printer's internal pool members
    Unreachable,  // no answer from the print server
  } kind = Kind::Unreachable;
  std::string queue;   // the CUPS queue that stands for the printer name
  std::string server;  // the print server asked, for messages
  std::string detail;  // NotOurs: its make and model and device; Unreachable: the error
};

// The state of the queue for `printerName` (UTF-8, not empty). The first call loads libcups.
PrinterState CheckPrinter(const std::string& printerName);

// The print server that libcups picks, for messages; "(unknown)" when libcups is missing.
std::string PrintServer();

}  // namespace quillet_host::convert
