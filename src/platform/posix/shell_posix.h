// The shell on POSIX: print commands registered for MIME types, and hidden launches.
#pragma once

#include "platform/shell.h"

namespace quillet_impl::posix {

class PosixShell : public platform::Shell {
 public:
  std::u16string FindExtension(std::u16string_view path) override;
  std::u16string AssociatedCommand(std::u16string_view extension,
                                   std::u16string_view verb) override;
  bool ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) override;
  bool StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) override;
};

}  // namespace quillet_impl::posix
