// The PDF printer's installer: `install /s "<printer name>" [/members N]`, run as root;
// `install /u "<printer name>"` takes the printer away again.
//
// Installs the CUPS backend, the filters and the driver plugin that lie beside it (a copy
// found at its place is kept when it is root's and has the same content, and replaced when it is
// stale or foreign; a package that installs them there itself leaves links to them beside the
// installer, which then has nothing to copy), creates the job listener folder, and creates (or
// updates) the printer's CUPS queue with the PPD beside it, the job defaults that keep CUPS from
// cutting, enlarging or turning pages, and the operation policy "authenticated", under which CUPS
// takes jobs only from users it authenticated. Beside that queue it makes the printer's pool
// (protocol/printer_pool.h): N member queues of the same printer (by default 8, or one per
// processor on a machine with fewer), marked as internal in their description, whose backends
// deliver to the printer's one listener folder, and their lock files, through which the module's
// own conversions each take a member of their own (CUPS prints one job at a time per queue).
// Members of an earlier, larger pool are removed. No queue is shared on the network. Every step
// is written to install.log in /var/log/quillet (protocol/install_log.h). Exit status 0 only
// when the queue answers at the end; running it again over an installed printer repeats the same
// steps harmlessly.
//
// Environment (for tests and unusual layouts): CUPS_SERVERBIN (CUPS's server-bin folder),
// QUILLET_CUPS_TYPES_DIR (where the scheduler reads the printer's types file),
// QUILLET_LIBDIR (where the driver plugin goes), QUILLET_SPOOL_DIR (the listener folders),
// QUILLET_LOG_DIR (the log's folder), QUILLET_POOL_MEMBERS (the pool's size when /members is not
// given; 0: no pool), CUPS_SERVER (the scheduler, as for every CUPS client).
#include <cups/cups.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errno_reason.h"
#include "common/posix/atomic_replace.h"
#include "common/posix/child_process.h"
#include "common/posix/executable_path.h"
#include "common/posix/file_io.h"
#include "common/posix/program_search.h"
#include "common/posix/unique_fd.h"
#include "layout/whole_page_options.h"
#include "protocol/cups_queue_name.h"
#include "protocol/install_log.h"
#include "protocol/job_stream_spool.h"
#include "protocol/printer_pool.h"

namespace {

using quillet_common::ErrnoReason;
using quillet_common::posix::ChildStream;
using quillet_common::posix::FindOnSearchPath;
using quillet_common::posix::ReadRegularFile;
using quillet_common::posix::ReplaceFileAtomically;
using quillet_common::posix::RunResult;
using quillet_common::posix::RunToEnd;
using quillet_common::posix::SpawnRequest;
using quillet_common::posix::TemporaryFileGuard;
using quillet_common::posix::UniqueFd;
using quillet_common::posix::WriteAll;
using quillet_protocol::QueueNameFromUtf8;

constexpr int EXIT_INSTALLED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* kBackendFile = "quillet-backend";
// The printer's own filters, which the PPD names.
struct FilterFile {
  const char* file;
  const char* what;
};
constexpr FilterFile kFilterFiles[] = {{"quillet-texttopdf", "the text filter"},
                                       {"quillet-imagetopdf", "the picture filter"}};
// The types the print server lacks for what the PPD prints (WebP), read by the scheduler from
// its data folder's mime/ when it starts.
constexpr const char* kTypesFile = "quillet.types";
constexpr const char* kDriverFile = "libquillet-driver.so";
// The driver plugin's page layout, which it opens from its own folder.
constexpr const char* kLayoutFile = "libquillet-layout.so";
constexpr const char* kPpdTemplate = "corvane-pdf.ppd";
constexpr std::string_view kDriverPlaceholder = "@QUILLET_DRIVER_FILE@";
// The device URI of the queue: the backend "quillet", which needs no address.
constexpr const char* kDeviceUri = "quillet:/";
// The queues' operation policy: CUPS's stock policy that authenticates Print-Job and Create-Job
// and keeps the job's name and user private to its owner.
constexpr const char* kOperationPolicy = "authenticated";

// ${libdir}/quillet of the install layout (/usr/local/lib/quillet by default).
constexpr const char* kDefaultLibDir = QUILLET_DEFAULT_LIBDIR;

// The pool's size when neither the option nor the environment gives one (fewer on a machine with
// fewer processors).
constexpr long kDefaultPoolMembers = 8;

// How long one CUPS program is given before it counts as hanging.
constexpr auto kProgramLimit = std::chrono::seconds(60);

// install.log in the installer's log folder (protocol/install_log.h), each line stamped; every
// line also goes to stderr.
class InstallLog {
 public:
  explicit InstallLog(const std::string& path)
      : fd_(path.empty() ? -1
                         : ::open(path.c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {}

  bool opened() const { return static_cast<bool>(fd_); }

  // Writes one line with the local time and the process id in front.
  void Line(std::string_view text) const {
    std::array<char, 64> stamp{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string(stamp.data()) + " [" + std::to_string(::getpid()) + "] ";
    line += text;
    line += '\n';
    if (fd_)
      WriteAll(fd_.get(), line);
    WriteAll(STDERR_FILENO, line);
  }

 private:
  UniqueFd fd_;
};

// The path of the log, its folder made first (root's readable by all, a user's private); ""
// when there is no folder to put it in.
std::string InstallLogPath() {
  const bool asRoot = ::geteuid() == 0;
  const std::string folder =
      quillet_protocol::InstallLogFolder({std::getenv(quillet_protocol::LOG_DIR_VARIABLE),
                                          std::getenv("XDG_STATE_HOME"), std::getenv("HOME")},
                                         asRoot);
  if (folder.empty())
    return {};
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/')
      ::mkdir(folder.substr(0, at).c_str(), asRoot ? 0755 : 0700);
  }
  return folder + "/" + std::string(quillet_protocol::INSTALL_LOG_NAME);
}

// The folder of this program ("" when /proc/self/exe cannot be read).
std::string ProgramFolder() {
  const std::string exe = quillet_common::posix::ExecutablePath();
  if (exe.empty())
    return {};
  const std::size_t slash = exe.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : exe.substr(0, slash);
}

// An environment variable, or the fallback when it is unset or empty.
std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

// The text of errno for log lines.
std::string Reason() {
  return ErrnoReason(errno);
}

// A mode as chmod writes it ("0755").
std::string ModeText(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode));
  return text.data();
}

// Whether a regular file is there.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Makes every missing folder of `path` (mode 0755), then gives the last one, which must be a
// real folder and not a link, the owner root and exactly `mode`.
bool MakeRootFolder(const std::string& path, mode_t mode, const InstallLog& log) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/')
      continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      log.Line("Error: cannot create the folder " + part + ": " + Reason());
      return false;
    }
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    log.Line("Error: " + path + " is not a folder");
    return false;
  }
  if (::chown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), mode) != 0) {
    log.Line("Error: cannot make " + path + " root's: " + Reason());
    return false;
  }
  return true;
}

// Whether two paths name one file (a packaged file that the installer's own copy links to).
bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// What is at a copy's place, compared with the installer's own file.
enum class CopyState { Missing, Current, Stale, Foreign };

// A copy is current when it is root's own plain file with exactly `mode` and the content of
// ours; one of another owner, mode or kind is foreign (nobody but root may have put it there
// for CUPS or every user's module to run), one with other content stale.
CopyState StateOfCopy(const std::string& to, mode_t mode, const std::string& content) {
  struct stat info {};
  if (::lstat(to.c_str(), &info) != 0)
    return CopyState::Missing;
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != mode)
    return CopyState::Foreign;
  std::string present;
  if (!ReadRegularFile(to, present) || present != content)
    return CopyState::Stale;
  return CopyState::Current;
}

// Puts a copy of `from` at `to`, root-owned with `mode`: a current copy is kept, a stale or
// foreign one is replaced in one step, and each case is logged. A file that `from` is itself (a
// package's installation, whose file beside the installer links to it) is left to its package.
bool InstallFile(const std::string& from, const std::string& to, mode_t mode,
                 const InstallLog& log) {
  if (IsSameFile(from, to)) {
    log.Line("Kept " + to + ", the installed package's own");
    return true;
  }
  std::string content;
  if (!ReadRegularFile(from, content)) {
    log.Line("Error: cannot read " + from + ": " + Reason());
    return false;
  }
  const CopyState state = StateOfCopy(to, mode, content);
  if (state == CopyState::Current) {
    log.Line("Kept " + to + ", which is up to date");
    return true;
  }
  std::string reason;
  if (!ReplaceFileAtomically(to, content, mode, reason, {0, 0})) {
    log.Line("Error: cannot install " + to + ": " + reason);
    return false;
  }
  switch (state) {
    case CopyState::Stale:
      log.Line("Replaced " + to + ", whose content was not this installer's");
      break;
    case CopyState::Foreign:
      log.Line("Replaced " + to + ", which was not root's own file of mode " + ModeText(mode));
      break;
    default:
      log.Line("Installed " + to);
  }
  return true;
}

// The path of a CUPS program: from $PATH, else from the folders where CUPS installs them. Only
// absolute folders count (we run as root).
std::string FindProgram(const std::string& name) {
  return FindOnSearchPath(name, Setting("PATH", "") + ":/usr/sbin:/usr/bin:/sbin:/bin");
}

// Runs a program with these arguments (no shell), logging the command, what it wrote and how
// it ended; true when it exited with 0.
bool RunProgram(const std::string& name, const std::vector<std::string>& arguments,
                const InstallLog& log) {
  const std::string program = FindProgram(name);
  if (program.empty()) {
    log.Line("Error: the CUPS program " + name + " is not installed");
    return false;
  }
  SpawnRequest request;
  request.argv = {program};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  std::string shown;
  for (const std::string& word : request.argv) {
    if (!shown.empty())
      shown += ' ';
    shown += '"';
    shown += word;
    shown += '"';
  }
  log.Line("Running " + shown);

  request.output = ChildStream::Pipe;
  request.error = ChildStream::Output;
  const RunResult run = RunToEnd(request, kProgramLimit);
  if (run.startError != 0) {
    log.Line("Error: cannot start " + program + ": " + ErrnoReason(run.startError));
    return false;
  }
  std::string said = run.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
    said.pop_back();
  if (!said.empty())
    log.Line(name + " said: " + said);
  if (run.timedOut) {
    log.Line("Error: " + name + " did not finish within " + std::to_string(kProgramLimit.count()) +
             " seconds");
    return false;
  }
  const int status = run.waitStatus;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log.Line("Error: " + name + " failed (" +
             (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             ")");
    return false;
  }
  return true;
}

// Whether a path can stand inside a PPD's quoted string: absolute, printable, no quote.
bool FitsInPpdString(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"')
      return false;
  }
  return true;
}

// Writes the PPD template with the driver plugin's path filled in to a temporary file whose
// path lands in `ppdPath`.
bool WritePpd(const std::string& templatePath, const std::string& driverPath, std::string& ppdPath,
              const InstallLog& log) {
  std::string ppd;
  if (!ReadRegularFile(templatePath, ppd)) {
    log.Line("Error: cannot read the PPD template " + templatePath + ": " + Reason());
    return false;
  }
  if (ppd.find(kDriverPlaceholder) == std::string::npos) {
    log.Line("Error: the PPD template " + templatePath + " has no place for the driver's path");
    return false;
  }
  for (std::size_t at = 0; (at = ppd.find(kDriverPlaceholder, at)) != std::string::npos;
       at += driverPath.size()) {
    ppd.replace(at, kDriverPlaceholder.size(), driverPath);
  }
  std::string path = Setting("TMPDIR", "/tmp") + "/quillet-ppd-XXXXXX";
  const UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), 0644) != 0 || !WriteAll(fd.get(), ppd)) {
    log.Line("Error: cannot write the printer's PPD: " + Reason());
    if (fd)
      ::unlink(path.c_str());
    return false;
  }
  ppdPath = path;
  return true;
}

// Whether the scheduler has the queue now.
bool QueueAnswers(const std::string& queue) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
  const bool found = dest != nullptr;
  cupsFreeDests(found ? 1 : 0, dest);
  return found;
}

// The lpadmin arguments that create or update a queue of the printer with the PPD at `ppd`.
std::vector<std::string> QueueArguments(const std::string& queue, const std::string& description,
                                        const std::string& deviceUri, const std::string& ppd) {
  std::vector<std::string> arguments = {"-p", queue, "-D", description, "-v", deviceUri, "-P", ppd};
  arguments.insert(arguments.end(), {"-o", "printer-error-policy=abort-job"});
  // CUPS authenticates who prints (a local client by its socket's peer credentials), so that a
  // job's user is never one the client merely names; the backend delivers no other job.
  arguments.insert(arguments.end(), {"-o", std::string("printer-op-policy=") + kOperationPolicy});
  // Jobs that other programs print get the options that keep CUPS from cutting their pages.
  for (const quillet_printer::CupsOption& option : quillet_printer::kWholePageOptions) {
    const std::string name(option.name), value(option.value);
    arguments.insert(arguments.end(), {"-o", name + "-default=" + value});
  }
  arguments.push_back("-E");
  return arguments;
}

// How many members the pool gets: `requested` (the option /members; -1 when not given), else
// $QUILLET_POOL_MEMBERS, else DEFAULT_POOL_MEMBERS or one per processor where there are fewer,
// so that as many conversions as the machine can run at once each have a queue of their own
// without filling the administrator's list of printers; never more than MAX_POOL_MEMBERS nor
// more than can be named.
int PoolSize(const std::string& queue, long requested, const InstallLog& log) {
  long wanted = std::min<long>(::sysconf(_SC_NPROCESSORS_ONLN), kDefaultPoolMembers);
  if (requested >= 0) {
    wanted = requested;
  } else if (const char* value = std::getenv("QUILLET_POOL_MEMBERS");
             value != nullptr && *value != '\0') {
    char* end = nullptr;
    const long given = std::strtol(value, &end, 10);
    if (*end != '\0' || given < 0) {
      log.Line(std::string("Warning: QUILLET_POOL_MEMBERS=") + value +
               " is not a number of members; the default is taken");
    } else {
      wanted = given;
    }
  }
  int members = static_cast<int>(std::clamp<long>(wanted, 0, quillet_protocol::MAX_POOL_MEMBERS));
  while (members > 0 && quillet_protocol::PoolMemberQueue(queue, members).empty())
    --members;
  return members;
}

// The lpadmin arguments of a queue, with the queue kept off the network: the printer is this
// machine's own, and other machines' jobs would be printed into this one's spool folder.
std::vector<std::string> NotShared(std::vector<std::string> arguments) {
  arguments.insert(arguments.end() - 1, {"-o", "printer-is-shared=false"});
  return arguments;
}

// A member's description, which tells an administrator's printer list that it is internal (the
// lists that quillet-convert offers leave members out by their names' form).
std::string MemberDescription(const std::string& printerName, int member) {
  return printerName + " (internal: conversion slot " + std::to_string(member) +
         " of the Quillet module, not for printing to directly)";
}

// The queues of the pool `queue` that earlier installers named "<queue>-<n>", by their device
// URI: only a queue of this printer is ever removed.
std::vector<std::string> FormerMembers(const std::string& queue) {
  std::vector<std::string> former;
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < count; ++i) {
    const char* device = cupsGetOption("device-uri", dests[i].num_options, dests[i].options);
    std::string pool;
    if (dests[i].instance == nullptr &&
        quillet_protocol::FormerPoolMemberNumber(dests[i].name, queue) > 0 && device != nullptr &&
        quillet_protocol::PoolOfDeviceUri(device, pool) && pool == queue) {
      former.emplace_back(dests[i].name);
    }
  }
  cupsFreeDests(count, dests);
  return former;
}

// The members of the pool `queue` that the scheduler has now (by number; false where none).
std::vector<bool> ExistingMembers(const std::string& queue) {
  std::vector<bool> found(quillet_protocol::MAX_POOL_MEMBERS + 1, false);
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < count; ++i) {
    if (dests[i].instance != nullptr)
      continue;
    const int member = quillet_protocol::PoolMemberNumber(dests[i].name, queue);
    const char* device = cupsGetOption("device-uri", dests[i].num_options, dests[i].options);
    // Only a queue of this printer is ever removed as a member.
    std::string pool;
    if (member > 0 && device != nullptr && quillet_protocol::PoolOfDeviceUri(device, pool) &&
        pool == queue) {
      found[static_cast<std::size_t>(member)] = true;
    }
  }
  cupsFreeDests(count, dests);
  return found;
}

// Makes the pool's members 1 to `members` (or brings them up to date), and removes those of an
// earlier, larger pool: their lock files first, so that no module takes a member on its way out.
// The members are not shared, so that other machines see the printer once.
bool MakePool(const std::string& queue, const std::string& printerName, const std::string& ppd,
              int members, const std::string& listenerFolder, const InstallLog& log) {
  for (int member = members + 1; member <= quillet_protocol::MAX_POOL_MEMBERS; ++member) {
    const std::string lock = listenerFolder + "/" + quillet_protocol::PoolLockName(member);
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
      log.Line("Error: cannot remove " + lock + ": " + Reason());
      return false;
    }
  }
  const std::vector<bool> existing = ExistingMembers(queue);
  for (int member = members + 1; member <= quillet_protocol::MAX_POOL_MEMBERS; ++member) {
    if (existing[static_cast<std::size_t>(member)] &&
        !RunProgram("lpadmin", {"-x", quillet_protocol::PoolMemberQueue(queue, member)}, log)) {
      return false;
    }
  }
  for (const std::string& former : FormerMembers(queue)) {
    if (!RunProgram("lpadmin", {"-x", former}, log))
      return false;
  }
  const std::string deviceUri = quillet_protocol::PoolDeviceUri(queue);
  for (int member = 1; member <= members; ++member) {
    const std::vector<std::string> arguments =
        NotShared(QueueArguments(quillet_protocol::PoolMemberQueue(queue, member),
                                 MemberDescription(printerName, member), deviceUri, ppd));
    if (!RunProgram("lpadmin", arguments, log))
      return false;
  }
  return true;
}

// Puts the lock files of members 1 to `members` into the listener folder once the members
// answer: root's, readable by all (a module locks one while it prints to its member). A file
// of that name that is not root's own plain file is replaced.
bool OpenPool(int members, const std::string& listenerFolder, const InstallLog& log) {
  for (int member = 1; member <= members; ++member) {
    const std::string lock = listenerFolder + "/" + quillet_protocol::PoolLockName(member);
    struct stat info {};
    if (::lstat(lock.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 07777) == 0444)
        continue;
      if (::unlink(lock.c_str()) != 0) {
        log.Line("Error: cannot replace " + lock + ": " + Reason());
        return false;
      }
    }
    const UniqueFd fd(
        ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!fd || ::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0444) != 0) {
      log.Line("Error: cannot create " + lock + ": " + Reason());
      return false;
    }
  }
  log.Line("The pool has " + std::to_string(members) + " member queue" + (members == 1 ? "" : "s"));
  return true;
}

// Takes back what a failing installation made: the queues that were not there before it began
// and the lock files of their members, so that no half-made printer is left. Queues that were
// there before (an update) are left; what the update changed in them stays.
class Rollback {
 public:
  explicit Rollback(const InstallLog& log) : log_(log) {}
  ~Rollback() {
    if (kept_)
      return;
    for (const std::string& lock : locks_)
      ::unlink(lock.c_str());
    bool removed = false;
    for (auto queue = queues_.rbegin(); queue != queues_.rend(); ++queue) {
      if (QueueAnswers(*queue)) {
        RunProgram("lpadmin", {"-x", *queue}, log_);
        removed = true;
      }
    }
    if (removed)
      log_.Line("The queues made by this installation were removed again");
  }
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;

  // A queue, and the lock file that goes with it ("" for none), that this installation makes.
  void Makes(const std::string& queue, const std::string& lock) {
    queues_.push_back(queue);
    if (!lock.empty())
      locks_.push_back(lock);
  }
  // The installation got to its end: everything stays.
  void Keep() { kept_ = true; }

 private:
  const InstallLog& log_;
  std::vector<std::string> queues_;
  std::vector<std::string> locks_;
  bool kept_ = false;
};

// The CUPS queue of a printer name; "" when that name cannot be a printer's (it has logged why).
std::string QueueOfPrinter(const std::string& printerName, const InstallLog& log) {
  const std::string queue = QueueNameFromUtf8(printerName);
  // The queue names a folder of the spool directory: ".", ".." or an empty name would make the
  // spool directory itself, or its parent, the world-writable listener folder.
  if (!quillet_protocol::IsQueueFolderName(queue)) {
    log.Line("Error: the printer name '" + printerName + "' gives the CUPS queue name '" + queue +
             "', which cannot name a listener folder (empty, \".\" and \"..\" are refused)");
    return {};
  }
  // cupsenable and cupsaccept take a leading '-' for an option and know no "--" to end them.
  if (queue.front() == '-') {
    log.Line("Error: the printer name '" + printerName + "' gives the CUPS queue name '" + queue +
             "', which the CUPS programs would take for an option");
    return {};
  }
  if (quillet_protocol::IsPoolMemberName(queue)) {
    log.Line("Error: the printer name '" + printerName + "' gives the CUPS queue name '" + queue +
             "', which has the form of another printer's conversion slot (\"<queue>" +
             std::string(quillet_protocol::MEMBER_INFIX) + "<n>\")");
    return {};
  }
  return queue;
}

// Installs the backend and the filters into CUPS's server folder `serverBin`, the types file into
// `typesDir`, the driver plugin (as `driverPath`) and the page layout library into `libDir`, all
// from `folder`.
bool InstallPrinterFiles(const std::string& folder, const std::string& serverBin,
                         const std::string& typesDir, const std::string& libDir,
                         const std::string& driverPath, const InstallLog& log) {
  // The backend: CUPS runs backends of mode 0700 as root and refuses group-writable ones.
  const std::string backend = folder + "/" + kBackendFile;
  if (!IsRegularFile(backend)) {
    log.Line("Error: the backend " + backend + " is missing");
    return false;
  }
  if (!MakeRootFolder(serverBin + "/backend", 0755, log) ||
      !InstallFile(backend, serverBin + "/backend/quillet", 0700, log)) {
    return false;
  }

  // The filters that the PPD names for plain text and pictures; without them CUPS would
  // quietly take others.
  if (!MakeRootFolder(serverBin + "/filter", 0755, log))
    return false;
  for (const FilterFile& filter : kFilterFiles) {
    const std::string built = folder + "/" + filter.file;
    if (!IsRegularFile(built)) {
      log.Line(std::string("Error: ") + filter.what + " " + built + " is missing");
      return false;
    }
    if (!InstallFile(built, serverBin + "/filter/" + filter.file, 0755, log))
      return false;
  }

  // Without its types the scheduler refuses a WebP sent to it untyped; it reads them when it
  // next starts.
  const std::string types = folder + "/" + kTypesFile;
  if (!IsRegularFile(types)) {
    log.Line("Warning: no types file " + types + "; the print server refuses WebP pictures");
  } else if (!MakeRootFolder(typesDir, 0755, log) ||
             !InstallFile(types, typesDir + "/" + kTypesFile, 0644, log)) {
    return false;
  }

  // The driver plugin, loaded by every user's module process: writable by root alone.
  if (!MakeRootFolder(libDir, 0755, log))
    return false;
  const std::string driver = folder + "/" + kDriverFile;
  if (IsRegularFile(driver)) {
    if (!InstallFile(driver, driverPath, 0644, log))
      return false;
  } else {
    log.Line("Warning: no driver plugin " + driver + "; the PPD names " + driverPath +
             " all the same");
  }
  const std::string layout = folder + "/" + kLayoutFile;
  if (IsRegularFile(layout)) {
    if (!InstallFile(layout, libDir + "/" + kLayoutFile, 0644, log))
      return false;
  } else if (IsRegularFile(driver)) {
    log.Line("Warning: no page layout library " + layout + "; the driver cannot lay out jobs");
  }
  return true;
}

// Makes the queue and its pool of `requestedMembers` member queues (PoolSize) with the PPD at
// `ppd`, enables them and opens the pool; a queue or lock file it made is taken away again when a
// step fails.
bool MakeQueues(const std::string& queue, const std::string& printerName, const std::string& ppd,
                int requestedMembers, const std::string& listenerFolder, const InstallLog& log) {
  const int members = PoolSize(queue, requestedMembers, log);
  Rollback rollback(log);
  if (!QueueAnswers(queue))
    rollback.Makes(queue, "");
  const std::vector<bool> membersBefore = ExistingMembers(queue);
  for (int member = 1; member <= members; ++member) {
    if (!membersBefore[static_cast<std::size_t>(member)]) {
      rollback.Makes(quillet_protocol::PoolMemberQueue(queue, member),
                     listenerFolder + "/" + quillet_protocol::PoolLockName(member));
    }
  }
  if (!RunProgram("lpadmin", NotShared(QueueArguments(queue, printerName, kDeviceUri, ppd)), log)) {
    log.Line(std::string("(The printer's queues need the scheduler's operation policy '") +
             kOperationPolicy + "', a <Policy " + kOperationPolicy +
             "> section of cupsd.conf as CUPS installs it)");
    return false;
  }
  if (!MakePool(queue, printerName, ppd, members, listenerFolder, log))
    return false;
  std::vector<std::string> queues = {queue};
  for (int member = 1; member <= members; ++member)
    queues.push_back(quillet_protocol::PoolMemberQueue(queue, member));
  if (!RunProgram("cupsenable", queues, log) || !RunProgram("cupsaccept", queues, log))
    return false;
  if (!QueueAnswers(queue)) {
    log.Line("Error: the queue " + queue + " does not answer after it was created");
    return false;
  }
  if (!OpenPool(members, listenerFolder, log))
    return false;
  rollback.Keep();
  return true;
}

// The installation's steps, in order; false at the first that fails (it has logged why).
bool Install(const std::string& printerName, const std::string& folder, int requestedMembers,
             const InstallLog& log) {
  const std::string queue = QueueOfPrinter(printerName, log);
  if (queue.empty())
    return false;
  const std::string serverBin = Setting("CUPS_SERVERBIN", QUILLET_DEFAULT_CUPS_SERVERBIN);
  const std::string typesDir = Setting("QUILLET_CUPS_TYPES_DIR", QUILLET_DEFAULT_CUPS_TYPES_DIR);
  const std::string libDir = Setting("QUILLET_LIBDIR", kDefaultLibDir);
  const std::string spoolDir =
      quillet_protocol::SpoolDirectoryFrom(std::getenv(quillet_protocol::SPOOL_DIR_VARIABLE));
  const char* server = std::getenv("CUPS_SERVER");
  log.Line("Queue " + queue + "; CUPS server bin " + serverBin + ", driver folder " + libDir +
           ", listener folder " + spoolDir + ", scheduler " +
           (server != nullptr ? server : cupsServer()));

  const std::string driverPath = libDir + "/" + kDriverFile;
  if (!FitsInPpdString(driverPath)) {
    log.Line("Error: the driver folder " + libDir + " cannot be named in a PPD");
    return false;
  }
  if (!InstallPrinterFiles(folder, serverBin, typesDir, libDir, driverPath, log))
    return false;

  // The listener folder: anyone may create a socket in it, nobody may list or remove others'.
  const std::string listenerFolder = quillet_protocol::ListenerFolderPath(spoolDir, queue);
  if (!MakeRootFolder(listenerFolder, quillet_protocol::LISTENER_FOLDER_MODE, log))
    return false;
  log.Line("Listener folder " + listenerFolder + " ready");

  std::string ppd;
  if (!WritePpd(folder + "/" + kPpdTemplate, driverPath, ppd, log))
    return false;
  const TemporaryFileGuard removePpd(ppd);
  if (!MakeQueues(queue, printerName, ppd, requestedMembers, listenerFolder, log))
    return false;
  log.Line("The printer '" + printerName + "' is installed as the CUPS queue " + queue);
  return true;
}

// The queues of the printer `queue`: the queue itself when its device is the quillet backend's
// own ("quillet:/"), and every queue whose device names its pool (members, former members).
std::vector<std::string> QueuesOfPrinter(const std::string& queue, bool& othersRemain) {
  std::vector<std::string> found;
  othersRemain = false;
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < count; ++i) {
    const char* device = cupsGetOption("device-uri", dests[i].num_options, dests[i].options);
    std::string pool;
    if (dests[i].instance != nullptr || device == nullptr ||
        !quillet_protocol::PoolOfDeviceUri(device, pool)) {
      continue;
    }
    const bool ours = pool.empty() ? strcasecmp(dests[i].name, queue.c_str()) == 0 : pool == queue;
    if (ours)
      found.emplace_back(dests[i].name);
    else
      othersRemain = true;
  }
  cupsFreeDests(count, dests);
  return found;
}

// Removes a copy that the installer made, unless it is the file beside the installer itself
// (a package's own, which its package removes).
bool RemoveCopy(const std::string& own, const std::string& copy, const InstallLog& log) {
  if (IsSameFile(own, copy))
    return true;
  if (::unlink(copy.c_str()) != 0) {
    if (errno == ENOENT)
      return true;
    log.Line("Error: cannot remove " + copy + ": " + Reason());
    return false;
  }
  log.Line("Removed " + copy);
  return true;
}

// Takes away what Install made for the printer: its queue and pool members, their lock files and
// the listener folder, and, when no other printer of this installer remains, the copies of the
// backend, the filters, the types file, the driver plugin and its layout library.
bool Uninstall(const std::string& printerName, const std::string& folder, const InstallLog& log) {
  const std::string queue = QueueOfPrinter(printerName, log);
  if (queue.empty())
    return false;
  const std::string serverBin = Setting("CUPS_SERVERBIN", QUILLET_DEFAULT_CUPS_SERVERBIN);
  const std::string typesDir = Setting("QUILLET_CUPS_TYPES_DIR", QUILLET_DEFAULT_CUPS_TYPES_DIR);
  const std::string libDir = Setting("QUILLET_LIBDIR", kDefaultLibDir);
  const std::string spoolDir =
      quillet_protocol::SpoolDirectoryFrom(std::getenv(quillet_protocol::SPOOL_DIR_VARIABLE));
  const std::string listenerFolder = quillet_protocol::ListenerFolderPath(spoolDir, queue);
  // The lock files first, so that no module takes a member on its way out.
  for (int member = 1; member <= quillet_protocol::MAX_POOL_MEMBERS; ++member) {
    const std::string lock = listenerFolder + "/" + quillet_protocol::PoolLockName(member);
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
      log.Line("Error: cannot remove " + lock + ": " + Reason());
      return false;
    }
  }
  bool othersRemain = false;
  for (const std::string& made : QueuesOfPrinter(queue, othersRemain)) {
    if (!RunProgram("lpadmin", {"-x", made}, log))
      return false;
  }
  if (::rmdir(listenerFolder.c_str()) != 0 && errno != ENOENT)
    log.Line("Warning: the listener folder " + listenerFolder + " is kept: " + Reason());
  if (othersRemain) {
    log.Line("Another printer of this installer remains: its backend, filter and driver stay");
  } else {
    if (!RemoveCopy(folder + "/" + kBackendFile, serverBin + "/backend/quillet", log))
      return false;
    for (const FilterFile& filter : kFilterFiles) {
      const std::string name(filter.file);
      if (!RemoveCopy(folder + "/" + name, serverBin + "/filter/" + name, log))
        return false;
    }
    if (!RemoveCopy(folder + "/" + kTypesFile, typesDir + "/" + kTypesFile, log) ||
        !RemoveCopy(folder + "/" + kDriverFile, libDir + "/" + kDriverFile, log) ||
        !RemoveCopy(folder + "/" + kLayoutFile, libDir + "/" + kLayoutFile, log))
      return false;
  }
  log.Line("The printer '" + printerName + "' is uninstalled");
  return true;
}

}  // namespace

// The command line: `/s "<printer name>" [/members N]` installs, `/u "<printer name>"` uninstalls.
struct Command {
  bool valid = false;
  bool uninstall = false;
  std::string printerName;
  long members = -1;  // the pool's size by /members; -1: not given
};

Command ParseCommand(int argc, char** argv) {
  Command command;
  if (argc < 3 || argv[2][0] == '\0')
    return command;
  const std::string_view action = argv[1];
  command.printerName = argv[2];
  if (action == "/u" || action == "/U") {
    command.uninstall = true;
    command.valid = argc == 3;
    return command;
  }
  if (action != "/s" && action != "/S")
    return command;
  if (argc == 3) {
    command.valid = true;
  } else if (argc == 5 && std::string_view(argv[3]) == "/members") {
    char* end = nullptr;
    errno = 0;
    command.members = std::strtol(argv[4], &end, 10);
    command.valid = argv[4][0] >= '0' && argv[4][0] <= '9' && *end == '\0' && errno == 0 &&
                    command.members <= quillet_protocol::MAX_POOL_MEMBERS;
  }
  return command;
}

// Checks the arguments and the rights, then installs or uninstalls.
int main(int argc, char** argv) {
  ::umask(022);
  ::signal(SIGPIPE, SIG_IGN);  // a closed stderr must not end the installation
  const std::string folder = ProgramFolder();
  const std::string logPath = InstallLogPath();
  const InstallLog log(logPath);
  if (!log.opened())
    log.Line("Warning: cannot write the log " + logPath + ": " + Reason());
  const Command command = ParseCommand(argc, argv);
  if (!command.valid) {
    log.Line("Error: usage: install /s \"<printer name>\" [/members N]  (N from 0 to " +
             std::to_string(quillet_protocol::MAX_POOL_MEMBERS) +
             "), or install /u \"<printer name>\"");
    return EXIT_USAGE;
  }
  log.Line((command.uninstall ? "Uninstalling the printer '" : "Installing the printer '") +
           command.printerName + "' with the installer in " + folder);
  if (::geteuid() != 0) {
    log.Line("Error: the installer must run as root (it runs as user id " +
             std::to_string(::geteuid()) + ")");
    return EXIT_FAILED;
  }
  if (folder.empty()) {
    log.Line("Error: cannot find the installer's own folder");
    return EXIT_FAILED;
  }
  if (command.uninstall) {
    if (!Uninstall(command.printerName, folder, log)) {
      log.Line("Uninstallation failed");
      return EXIT_FAILED;
    }
    return EXIT_INSTALLED;
  }
  if (!Install(command.printerName, folder, command.members, log)) {
    log.Line("Installation failed");
    return EXIT_FAILED;
  }
  return EXIT_INSTALLED;
}
