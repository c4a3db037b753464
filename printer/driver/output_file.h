// Writing a job's PDF to its output file so that no reader ever sees half a PDF.
#pragma once

#include <string>
#include <string_view>

namespace quillet_printer {

// Puts `content` at `path`: written to a temporary file in the same folder, flushed to disk and
// renamed over `path`. A file that was there keeps its permission bits; a new one gets 0666
// less the process's umask. False with the reason in `error`, leaving `path` as it was.
bool WriteOutputFile(const std::string& path, std::string_view content, std::string& error);

}  // namespace quillet_printer
