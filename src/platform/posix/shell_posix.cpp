#include "platform/posix/shell_posix.h"

namespace quillet_impl::posix {

// Placeholder until the print-command lookup lands: no associations, nothing started.
std::u16string PosixShell::FindExtension(std::u16string_view path) {
  const auto slash = path.find_last_of(u'/');
  const auto name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of(u'.');
  return dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot));
}

std::u16string PosixShell::AssociatedCommand(std::u16string_view, std::u16string_view) {
  return {};
}

bool PosixShell::ExecuteVerbHidden(std::u16string_view, std::u16string_view) { return false; }

bool PosixShell::StartPlainTextPrint(std::u16string_view, std::u16string&) { return false; }

}  // namespace quillet_impl::posix
