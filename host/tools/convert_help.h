// The text of quillet-convert --help below the options: the methods, input and output, the
// printer and the exit status.
#pragma once

namespace quillet_host::convert {

extern const char* const kHelpFooter;

}  // namespace quillet_host::convert
