#include "platform/posix/shell_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/ascii.h"
#include "common/posix/file_io.h"
#include "common/posix/private_folder.h"
#include "common/posix/program_search.h"
#include "common/posix/slot_lock.h"
#include "common/text_conversion.h"
#include "platform/posix/run_group_posix.h"
#include "platform/posix/spooler_cups.h"
#include "protocol/cups_queue_name.h"
#include "protocol/job_stream_spool.h"
#include "protocol/office_suite.h"
#include "protocol/printer_pool.h"

namespace quillet_core::posix {
namespace {

using quillet_common::Utf8ToWide;
using quillet_common::WideToUtf8;
using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildProcess;
using quillet_common::posix::ChildStream;
using quillet_common::posix::EndPolicy;
using quillet_common::posix::SpawnRequest;
using quillet_common::posix::UniqueFd;
using quillet_protocol::CupsQueueName;

constexpr std::u16string_view kPrintVerb = u"print";

// The suite's conversion and print below end by removing the conversion's folder ($dir) when
// they end, also when a hang-up, an interrupt or a termination ends them first. The removal
// itself ignores them: the end of the run signals the whole group, and may do so just as the
// print is done and the folder is being removed.
#define QUILLET_OFFICE_CLEANUP                               \
  "trap 'trap \"\" HUP INT TERM; rm -rf -- \"$dir\"' EXIT; " \
  "trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM; "
// Runs the suite's conversion ("$@"), then prints the PDF it made with lp ($lp) to the
// destination ($queue, "" for the default printer) under the document's title ($title).
#define QUILLET_OFFICE_CONVERT_AND_PRINT                                       \
  "\"$@\" || exit; set -- \"$dir\"/pdf/*.pdf; [ -f \"$1\" ] || exit 1; "       \
  "if [ -n \"$queue\" ]; then \"$lp\" -d \"$queue\" -t \"$title\" -- \"$1\"; " \
  "else \"$lp\" -t \"$title\" -- \"$1\"; fi"

// The suite's conversion and print, with the folder ($1), lp ($2), the destination ($3) and the
// title ($4) before the conversion's command.
constexpr const char* kOfficeWrapper =
    "dir=$1 lp=$2 queue=$3 title=$4; shift 4; " QUILLET_OFFICE_CLEANUP
        QUILLET_OFFICE_CONVERT_AND_PRINT;
// HTML: the printer's HTML program ($1) prints the document ($2) as a browser prints it, for the
// sheet of the destination that $PRINTER names; only when it finds no browser (its status 3) do
// the suite's conversion and print above follow, with their arguments after these two. Its
// private folders go into the conversion's folder, so that they go with it when the end of the
// run ends the program first.
constexpr const char* kHtmlWrapper =
    "render=$1 input=$2 dir=$3 lp=$4 queue=$5 title=$6; shift 6; " QUILLET_OFFICE_CLEANUP
    "TMPDIR=$dir \"$render\" \"$input\"; status=$?; [ \"$status\" -eq 3 ] || exit "
    "\"$status\"; " QUILLET_OFFICE_CONVERT_AND_PRINT;
#undef QUILLET_OFFICE_CLEANUP
#undef QUILLET_OFFICE_CONVERT_AND_PRINT

// The printer's HTML program, which its installation keeps beside its installer, in the
// PDFConverter folder beside this program; "" when there is none.
std::string HtmlRenderProgram() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return {};
  const std::filesystem::path render = self.parent_path() / "PDFConverter" / "quillet-render";
  return ::access(render.c_str(), X_OK) == 0 ? render.string() : std::string();
}

bool IsHtml(const quillet_protocol::OfficeDocumentType& type) {
  return type.mimeType == "text/html" || type.mimeType == "application/xhtml+xml";
}

// Takes the driver's secret for the jobs this conversion prints out of the environment, so that
// no other program started from here sees it and the driver knows that its conversion's job
// carries it: only for a launch that prints to the driver's preset, which carries the secret in
// the user's own lpoptions (printer/spool/job_stream.h). No command line carries it.
void WithdrawJobSecret() {
  ::unsetenv(std::string(quillet_protocol::SECRET_VARIABLE).c_str());
}

// The driver's preset for this conversion's launches ("QUEUE/INSTANCE", which carries the secret
// and the sheet's media) when it is one of `queue` or of a member of its pool (any queue when
// `queue` is empty), else "".
std::string PresetDestination(const std::string& queue) {
  const char* named = std::getenv(std::string(quillet_protocol::DESTINATION_VARIABLE).c_str());
  if (named == nullptr)
    return {};
  const std::string_view preset(named);
  const std::size_t slash = preset.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == preset.size() ||
      (!queue.empty() && !quillet_protocol::IsQueueOfPool(preset.substr(0, slash), queue)))
    return {};
  return std::string(preset);
}

// The path as the started command receives it: one that begins with '-' gets "./" in front,
// so that no program takes it for an option.
std::string PathArgument(std::u16string_view path) {
  std::string utf8 = WideToUtf8(path);
  if (!utf8.empty() && utf8[0] == '-')
    utf8.insert(0, "./");
  return utf8;
}

// A buffer for a command's standard error that can neither block it nor kill it: an anonymous
// file of ERROR_TEXT_LIMIT zero bytes that cannot grow, so that what goes beyond fails to be
// written. A program it outlives keeps writing into it harmlessly, unlike into a pipe.
UniqueFd MakeErrorBuffer(std::size_t size) {
  UniqueFd fd(::memfd_create("quillet-print-errors", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return UniqueFd();
  }
  return fd;
}

// What was written into the error buffer, as one line: up to the first zero byte, its lines
// trimmed and joined with "; ", invalid UTF-8 replaced.
std::u16string ErrorBufferText(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), size, 0);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  std::string text;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos)
      end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    if (line.empty())
      continue;
    if (!text.empty())
      text += "; ";
    text += line;
  }
  return Utf8ToWide(text);
}

}  // namespace

PosixShell::~PosixShell() {
  for (const std::unique_ptr<Launch>& launch : launched_) {
    if (launch->watchedFd >= 0)
      watcher_->Unwatch(launch->watchedFd);
  }
}

// The extension of the file name (the part after the last '/'), from its last dot on; a name
// that is all extension, like ".profile", counts as one.
std::u16string PosixShell::FindExtension(std::u16string_view path) {
  const auto slash = path.find_last_of(u'/');
  const auto name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of(u'.');
  return dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot));
}

// Looks up the print command of the extension's MIME type.
std::u16string PosixShell::AssociatedCommand(std::u16string_view extension,
                                             std::u16string_view verb) {
  if (verb != kPrintVerb)
    return {};
  return Utf8ToWide(FindPrintCommand(WideToUtf8(extension), systemFiles_).command);
}

// Looks up the print command of the file's type: its extension's, else its content's.
std::u16string PosixShell::AssociatedCommandOfFile(std::u16string_view path,
                                                   std::u16string_view verb) {
  if (verb != kPrintVerb)
    return {};
  return Utf8ToWide(
      FindPrintCommand(WideToUtf8(FindExtension(path)), systemFiles_, PathArgument(path)).command);
}

void PosixShell::UsePrinter(std::u16string_view printerName) {
  const std::string queue = CupsQueueName(printerName);
  printerQueue_ = queue;
  // The driver's preset holds a member of the pool of its own.
  if (!PresetDestination(queue).empty()) {
    queue_ = queue;
    return;
  }
  const std::string folder = quillet_protocol::ListenerFolderPath(
      quillet_protocol::SpoolDirectoryFrom(std::getenv(quillet_protocol::SPOOL_DIR_VARIABLE)),
      queue);
  // Only the installer (root) makes the lock files; one that anyone else put there is no member.
  quillet_common::posix::SlotChoice member = quillet_common::posix::TakeFreeSlot(
      [&](int n) { return folder + "/" + quillet_protocol::PoolLockName(n); },
      quillet_protocol::MAX_POOL_MEMBERS, 0, static_cast<unsigned>(::getpid()));
  poolHold_ = std::move(member.hold);
  queue_ = folder.empty() || member.slot == 0
               ? queue
               : quillet_protocol::PoolMemberQueue(queue, member.slot);
}

// Prints the file with its type's command: CUPS itself and the office suite as argument
// vectors, a mailcap command through the shell with the file quoted in it.
bool PosixShell::ExecuteVerbHidden(std::u16string_view path, std::u16string_view verb) {
  if (verb != kPrintVerb)
    return false;
  const std::string file = PathArgument(path);
  const PrintCommand found = FindPrintCommand(WideToUtf8(FindExtension(path)), systemFiles_, file);
  switch (found.handler) {
    case PrintHandler::None:
      return false;
    case PrintHandler::Cups:
      return StartHidden({std::string(CUPS_PRINT_COMMAND), "--", file}, "");
    case PrintHandler::PlainText:
      return StartHidden(
          {std::string(CUPS_PRINT_COMMAND), "-o", "document-format=text/plain", "--", file}, "");
    case PrintHandler::Office:
      return StartOfficePrint(found, file);
    case PrintHandler::Mailcap:
      break;
  }
  bool usesFile = false;
  const std::string command = ExpandMailcapCommand(found.command, file, found.mimeType, usesFile);
  // A command without %s reads the file on its standard input.
  return StartHidden({"/bin/sh", "-c", command}, usesFile ? "" : file);
}

std::u16string PosixShell::InstallAdvice(std::u16string_view extension) {
  const PrintCommand found = FindPrintCommand(WideToUtf8(extension), systemFiles_);
  if (found.handler != PrintHandler::None || found.missingPackage.empty())
    return {};
  return Utf8ToWide("LibreOffice prints '" + WideToUtf8(extension) +
                    "' files; install it with the Debian package " + found.missingPackage +
                    " (apt-get install " + found.missingPackage + ")");
}

// The suite converts the file to a PDF in a private folder (with its profile there too), and
// lp prints that (nothing starts for a file whose content cannot be of its type); a small shell
// around both removes the folder when they have ended.
bool PosixShell::StartOfficePrint(const PrintCommand& found, const std::string& file) {
  RememberJobSecret();
  const std::string lp = quillet_common::posix::ResolveProgram(std::string(CUPS_PRINT_COMMAND));
  quillet_common::posix::PrivateFolder folder;
  // A file that cannot be of its type would come out as a PDF of garbage.
  std::string head;
  if (lp.empty() ||
      !quillet_common::posix::ReadRegularFileHead(file, quillet_protocol::OFFICE_HEAD_BYTES,
                                                  head) ||
      !quillet_protocol::OfficeContentFits(*found.officeType, head) ||
      !folder.Create(quillet_protocol::OFFICE_FOLDER_PREFIX))
    return false;
  const std::size_t slash = file.find_last_of('/');
  const std::string title = slash == std::string::npos ? file : file.substr(slash + 1);
  std::error_code ec;
  const std::string input = std::filesystem::absolute(file, ec).lexically_normal().string();
  // The browser typesets HTML for the sheet of the destination, which the HTML program is told
  // of through PRINTER: so only when there is one.
  const std::string destination = Destination();
  const std::string render =
      IsHtml(*found.officeType) && !destination.empty() ? HtmlRenderProgram() : std::string();
  std::vector<std::string> argv = {"/bin/sh", "-c", render.empty() ? kOfficeWrapper : kHtmlWrapper,
                                   "sh"};
  if (!render.empty())
    argv.insert(argv.end(), {render, input});
  argv.insert(argv.end(), {folder.path(), lp, destination, title});
  for (std::string& word : quillet_protocol::OfficeConvertCommand(found.program, *found.officeType,
                                                                  folder.path(), input))
    argv.push_back(std::move(word));
  if (!StartHidden(argv, ""))
    return false;
  folder.Release();
  return true;
}

// Prints the file as plain text through CUPS.
bool PosixShell::StartPlainTextPrint(std::u16string_view path, std::u16string& commandLine) {
  const std::string file = PathArgument(path);
  if (!StartHidden({std::string(CUPS_PRINT_COMMAND), "--", file}, ""))
    return false;
  commandLine = Utf8ToWide(std::string(CUPS_PRINT_COMMAND) + " -- " + ShellQuoted(file));
  return true;
}

// The run's process group keeps the printing program away from any terminal signal of ours and
// ends it, with all it started, when the run ends (without a run group: a session of its own);
// its standard streams are /dev/null, so that nothing of it reaches the module's console.
bool PosixShell::StartHidden(const std::vector<std::string>& argv, const std::string& inputFile) {
  RememberJobSecret();
  std::erase_if(launched_, [](const std::unique_ptr<Launch>& launch) {
    return launch->watchedFd < 0 && launch->child.TryReap();
  });
  auto launch = std::make_unique<Launch>();
  if (watcher_ != nullptr && handler_)
    launch->errors = MakeErrorBuffer(ERROR_TEXT_LIMIT);
  SpawnRequest request;
  // The program sees the name it was called by, as from a shell.
  request.argv = argv;
  // The preset carries the secret to whatever prints through it.
  const std::string destination = Destination();
  if (destination != queue_)
    WithdrawJobSecret();
  request.program = quillet_common::posix::ResolveProgram(argv[0]);
  if (request.program.empty())
    return false;
  if (!destination.empty())
    request.environment =
        quillet_common::posix::EnvironmentWith({"PRINTER=" + destination, "LPDEST=" + destination});
  request.inputFile = inputFile;
  request.joinGroup = RunGroupOfThisProcess();
  request.group = request.joinGroup > 0 ? ChildGroup::Join : ChildGroup::NewSession;
  request.endPolicy = EndPolicy::LeaveRunning;
  if (launch->errors) {
    request.error = ChildStream::Given;
    request.errorFd = launch->errors.get();
  }
  if (launch->child.Start(request) != 0)
    return false;
  // Watched through its process descriptor: its end is seen even while programs it started
  // still run. Without one (old kernels) the command is not watched, as on other systems.
  Launch* started = launch.get();
  if (launch->errors && launch->child.pidfd() >= 0 &&
      watcher_->Watch(launch->child.pidfd(), [this, started] { OnLaunchEnded(started); })) {
    launch->watchedFd = launch->child.pidfd();
  }
  launched_.push_back(std::move(launch));
  return true;
}

void PosixShell::RememberJobSecret() {
  const char* secret = std::getenv(std::string(quillet_protocol::SECRET_VARIABLE).c_str());
  if (secret != nullptr && *secret != '\0')
    jobSecret_ = secret;
}

std::string PosixShell::Destination() const {
  const std::string preset = PresetDestination(printerQueue_);
  return preset.empty() ? queue_ : preset;
}

// Reaps the command, tells the handler how it ended and forgets it.
void PosixShell::OnLaunchEnded(Launch* launch) {
  watcher_->Unwatch(launch->watchedFd);
  launch->watchedFd = -1;
  launch->child.Wait();  // it has ended: the wait is only the reaping
  // A status taken by someone else tells nothing about how the command went.
  const std::optional<int> exitCode = launch->child.ExitCode();
  platform::LaunchEnd end;
  end.exitCode = exitCode.value_or(0);
  end.errorText = ErrorBufferText(launch->errors.get(), ERROR_TEXT_LIMIT);
  // A command that handed its job over and failed afterwards has still printed.
  if (end.exitCode != 0)
    end.jobQueued = HasPendingJobWithSecret(printerQueue_, jobSecret_);
  std::erase_if(launched_,
                [launch](const std::unique_ptr<Launch>& l) { return l.get() == launch; });
  if (!exitCode)
    return;
  // A copy: the handler may replace itself.
  const platform::LaunchEndHandler handler = handler_;
  if (handler)
    handler(end);
}

}  // namespace quillet_core::posix
