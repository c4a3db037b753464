// Spooler port: what the module asks the print system about its PDF printer.
#pragma once

#include <string_view>

namespace quillet_impl::platform {

class Spooler {
 public:
  virtual ~Spooler() = default;

  // True when the printer of that name can be opened now.
  virtual bool PrinterExists(std::u16string_view printerName) = 0;
};

}  // namespace quillet_impl::platform
