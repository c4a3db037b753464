// One document turned into a PDF by the office suite, run headless in a private folder, with a
// profile kept between runs when one is free (protocol/office_suite.h says where they live).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/page_format.h"
#include "common/posix/private_folder.h"
#include "protocol/office_suite.h"
#include "render/office_conversion_result.h"

namespace quillet_printer {

// Converts the document at `inputPath` to a PDF with the suite's `program` (OfficeConvertCommand),
// killing the suite (with whatever it started) when `limit` is up. The suite runs with a kept
// profile when one is free; a run with one that makes no PDF empties it and is run once more
// with a profile of its own, in what is left of `limit`. With a `group` (a ProcessGroupKeeper's)
// the suite joins it, and the time limit then ends the suite's launcher alone, the rest going
// with the group; with 0 it runs in a process group of its own. With a `page`, a document whose
// type has no page format of its own is typeset for it (the suite reads a copy of it in the
// conversion's folder with the page rule of HtmlWithPageRule); one that has its own keeps it.
// When `stopRequested` says yes the suite is ended as at the limit (see RunToEnd).
OfficeConversion ConvertToPdf(const std::string& program,
                              const quillet_protocol::OfficeDocumentType& type,
                              const std::string& inputPath, std::chrono::milliseconds limit,
                              pid_t group = 0, const quillet_common::PageFormat* page = nullptr,
                              const std::function<bool()>& stopRequested = {});

}  // namespace quillet_printer
