// The checks of a request's steps after the print, made before the module is started.
#pragma once

#include <string>

#include "quillet/host.h"

namespace quillet_host::detail {

// Whether the steps the request asks for can be done together; false with `error` set.
bool CheckAfterPrintSteps(const ConversionRequest& request, std::string& error);

}  // namespace quillet_host::detail
