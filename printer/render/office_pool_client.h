// The printer's side of the user's office pool: a document handed to the warm suites of the
// pool program (office_pool_wire.h), when the user runs one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "protocol/office_suite.h"
#include "render/office_conversion_result.h"

namespace quillet_printer {

// Converts the document at `inputPath` of the given type through the user's office pool into a
// PDF in a private folder of its own. nullopt when there is no pool to ask (no runtime folder,
// no socket, a socket that is not this user's, or a server of another user): the caller then
// converts with a suite of its own. Otherwise the conversion, with its PDF or the pool's reason
// for none. The answer is waited for up to `limit`, and not after `stopRequested` says yes.
std::optional<quillet_printer::OfficeConversion> ConvertWithOfficePool(
    const quillet_protocol::OfficeDocumentType& type, const std::string& inputPath,
    std::chrono::milliseconds limit, const std::function<bool()>& stopRequested = {});

}  // namespace quillet_printer
