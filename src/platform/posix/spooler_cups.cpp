#include "platform/posix/spooler_cups.h"

#include <cups/cups.h>

#include <memory>
#include <string>

#include "platform/posix/cups_queue_name.h"

namespace quillet_impl::posix {
namespace {

// Frees one destination that libcups handed out.
struct DestFree {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using UniqueDest = std::unique_ptr<cups_dest_t, DestFree>;

}  // namespace

// Asks the scheduler for the printer's queue; no answer at all counts as no printer.
bool CupsSpooler::PrinterExists(std::u16string_view printerName) {
  const std::string queue = CupsQueueName(printerName);
  // No queue has an empty name; libcups must not be asked to guess one.
  if (queue.empty())
    return false;
  const UniqueDest dest(cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr));
  return dest != nullptr;
}

}  // namespace quillet_impl::posix

namespace quillet_impl::posix {

// Placeholders until the queue's jobs, driver files and user defaults are read from CUPS.
std::unique_ptr<platform::OpenPrinter> CupsSpooler::Open(std::u16string_view) { return nullptr; }

bool CupsSpooler::DriverDependentFiles(std::u16string_view, std::vector<std::u16string>&) {
  return false;
}

bool CupsSpooler::ResetUserDefaults(std::u16string_view) { return false; }

}  // namespace quillet_impl::posix
