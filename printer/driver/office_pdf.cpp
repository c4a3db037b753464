#include "office_pdf.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "common/errno_reason.h"
#include "common/posix/child_process.h"
#include "common/posix/file_io.h"
#include "common/posix/kept_folder.h"
#include "common/posix/unique_fd.h"
#include "common/posix/user_folders.h"

namespace quillet_printer {
namespace {

using quillet_common::PageFormat;
using quillet_common::SystemError;
using quillet_common::posix::CacheFolder;
using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildStream;
using quillet_common::posix::KeptFolder;
using quillet_common::posix::ReadRegularFile;
using quillet_common::posix::RunResult;
using quillet_common::posix::RunToEnd;
using quillet_common::posix::SpawnRequest;
using quillet_common::posix::UniqueFd;
using quillet_common::posix::WriteAll;
using quillet_protocol::FileUrl;
using quillet_protocol::HtmlWithPageRule;
using quillet_protocol::KEPT_OFFICE_PROFILES;
using quillet_protocol::OFFICE_FOLDER_PREFIX;
using quillet_protocol::OFFICE_PROFILES_FOLDER;
using quillet_protocol::OfficeConvertCommand;
using quillet_protocol::OfficeDocumentType;
using quillet_protocol::OfficeTypeHasOwnPageFormat;

// The only PDF in the folder; "" when there is none or more than one.
std::string PdfIn(const std::string& folder) {
  std::string found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".pdf" || !entry.is_regular_file(ec))
      continue;
    if (!found.empty())
      return {};
    found = entry.path();
  }
  return found;
}

// The last line the suite wrote on its error stream, for a message.
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  const std::size_t newline = text.find_last_of('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Writes the suite's copy of an HTML document, typeset for `page`, into the folder "input" of
// `workFolder`, under the document's own name (the PDF's title when it has none); "" when no
// copy can be made, and the document is then read as it is.
std::string HtmlCopyForPage(const std::string& inputPath, const std::string& workFolder,
                            const PageFormat& page) {
  std::string html;
  if (!ReadRegularFile(inputPath, html))
    return {};
  const std::filesystem::path input(inputPath);
  const std::string copy =
      HtmlWithPageRule(html, page, FileUrl(input.parent_path().string() + "/"));
  const std::string folder = workFolder + "/input";
  if (copy.empty() || ::mkdir(folder.c_str(), 0700) != 0)
    return {};
  const std::string path = folder + "/" + input.filename().string();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return fd && WriteAll(fd.get(), copy) ? path : std::string();
}

// Runs the suite on the document (an absolute path) with the profile (the work folder's own
// when "").
RunResult RunSuite(const std::string& program, const OfficeDocumentType& type,
                   const std::string& workFolder, const std::string& input,
                   const std::string& profile, std::chrono::milliseconds limit, pid_t group,
                   const std::function<bool()>& stopRequested) {
  SpawnRequest request;
  request.argv = OfficeConvertCommand(program, type, workFolder, input, profile);
  request.error = ChildStream::Pipe;
  request.output = ChildStream::Pipe;
  // The caller's group, which ends with the caller's run; else its own process group: the suite's
  // launcher starts the suite's real program as a child, which a time limit must end too.
  request.group = group > 0 ? ChildGroup::Join : ChildGroup::Own;
  request.joinGroup = group;
  return RunToEnd(request, limit, stopRequested);
}

}  // namespace

OfficeConversion ConvertToPdf(const std::string& program, const OfficeDocumentType& type,
                              const std::string& inputPath, std::chrono::milliseconds limit,
                              pid_t group, const PageFormat* page,
                              const std::function<bool()>& stopRequested) {
  OfficeConversion result;
  if (!result.folder.Create(OFFICE_FOLDER_PREFIX)) {
    result.error = SystemError("cannot make a private folder for the conversion");
    return result;
  }
  const std::string& work = result.folder.path();
  std::error_code ec;
  std::string input = std::filesystem::absolute(inputPath, ec).lexically_normal().string();
  if (page != nullptr && !OfficeTypeHasOwnPageFormat(type)) {
    if (std::string copy = HtmlCopyForPage(input, work, *page); !copy.empty())
      input = std::move(copy);
  }
  KeptFolder kept = KeptFolder::Take(CacheFolder(), OFFICE_PROFILES_FOLDER, KEPT_OFFICE_PROFILES);
  const auto started = std::chrono::steady_clock::now();
  RunResult run = RunSuite(program, type, work, input, kept.path(), limit, group, stopRequested);
  if (!kept.path().empty() && run.startError == 0 && PdfIn(work + "/pdf").empty()) {
    // The kept profile may be what failed (a suite ended while writing it leaves it broken): it
    // is made afresh next time, and this document gets one more run, with a new profile of its
    // own, in the time left.
    kept.Discard();
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started);
    if (!run.timedOut && !run.stopped && left > std::chrono::milliseconds(0))
      run = RunSuite(program, type, work, input, "", left, group, stopRequested);
  }
  if (run.startError != 0) {
    result.error = SystemError("cannot start " + program, run.startError);
    return result;
  }
  if (run.stopped) {
    result.error = program + " was ended: the conversion is being stopped";
    return result;
  }
  if (run.timedOut) {
    result.error = program + " did not finish within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                   " seconds";
    return result;
  }
  result.pdfPath = PdfIn(result.folder.path() + "/pdf");
  if (result.pdfPath.empty()) {
    const std::string said = LastLine(run.error.empty() ? run.output : run.error);
    result.error =
        program + " made no PDF of it" + (said.empty() ? "" : " (it said: " + said + ")");
  }
  return result;
}

}  // namespace quillet_printer
