// Shell on Windows: extensions (PathFindExtensionW), registered commands (AssocQueryStringW),
// hidden verb launches (ShellExecuteExW) and the text editor's print fallback (CreateProcessW).
#pragma once

#include "platform/shell.h"

namespace quillet_core::win32 {

// SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI: the process handle back,
// the launch complete before the call returns, no error dialogs.
inline constexpr unsigned long PRINT_VERB_MASK = 0x540;

class Win32Shell : public platform::Shell {
 public:
  std::u16string FindExtension(std::u16string_view path) override;
  std::u16string AssociatedCommand(std::u16string_view extension,
                                   std::u16string_view verb) override;
  bool ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) override;
  bool StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) override;
};

// The text editor's print command line for `path`.
std::u16string PlainTextPrintCommand(std::u16string_view path);

}  // namespace quillet_core::win32
