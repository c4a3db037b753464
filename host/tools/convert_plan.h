// The plan of a quillet-convert run from the options given: the request's settings over the
// configuration's, the method, and each document with the PDF it goes to, every input and output
// checked before anything runs.
#pragma once

#include <optional>

#include "convert_arguments.h"
#include "convert_checks.h"
#include "convert_options.h"

namespace quillet_host::convert {

// Applies the page, printer, method and run options over the configuration's values.
std::optional<Problem> ApplyOptions(const Given& g, ConvertPlan& plan);

// Works out the documents: inputs, and where each PDF goes.
std::optional<Problem> PlanDocuments(const Given& g,
                                     const quillet_host::ConversionRequest& fromConfig,
                                     ConvertPlan& plan);

// Works out the documents of --merge: the inputs in their order, and the one PDF -o names.
std::optional<Problem> PlanMerge(const Given& g, ConvertPlan& plan);

}  // namespace quillet_host::convert
