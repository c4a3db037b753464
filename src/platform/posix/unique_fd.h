// The descriptor owner now lives in common/; this name stays for the code that still includes
// it. The path is relative so that targets which only see src/ still find it.
#pragma once

#include "../../../common/posix/unique_fd.h"

namespace quillet_core::posix {
using quillet_common::posix::UniqueFd;
}  // namespace quillet_core::posix
