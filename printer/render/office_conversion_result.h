// What one conversion of an office document to PDF gave, by a suite started for it or by a warm
// instance of the user's pool.
#pragma once

#include <string>

#include "common/posix/private_folder.h"

namespace quillet_printer {

struct OfficeConversion {
  quillet_common::posix::PrivateFolder folder;  // the conversion's own folder, with the PDF
  std::string pdfPath;                          // "" when there is none
  std::string error;                            // why there is none
};

}  // namespace quillet_printer
