#include "support/private_cupsd.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillet_test {
namespace {

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
constexpr const char* kLp = "/usr/bin/lp";
// The machine's server-bin folder, whose filters the private scheduler uses.
constexpr const char* kSystemServerBin = "/usr/lib/cups";
// The PDF printer's filters for plain text and pictures, as the build makes them.
constexpr const char* kOwnFilters[] = {"quillet-texttopdf", "quillet-imagetopdf"};

// The types the PDF printer adds to the scheduler's own, as the build places them beside the
// installer; the scheduler reads them from its server root when it starts.
constexpr const char* kOwnTypes = "quillet.types";

bool IsOwnFilter(const std::string& name) {
  return std::find(std::begin(kOwnFilters), std::end(kOwnFilters), name) != std::end(kOwnFilters);
}

// How long the scheduler is given to come up, and to go away.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(10);

// The operation policy "authenticated" as Debian's cupsd.conf has it, which the PDF printer's
// installer gives its queues: Print-Job and Create-Job need an authenticated user (a client of
// the local socket by its peer credentials), job names and users are private to their owner. The
// scheduler adds its own "default" policy beside it.
constexpr const char* kAuthenticatedPolicy =
    "<Policy authenticated>\n"
    "  JobPrivateAccess default\n"
    "  JobPrivateValues default\n"
    "  SubscriptionPrivateAccess default\n"
    "  SubscriptionPrivateValues default\n"
    "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n"
    "    AuthType Default\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs "
    "Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription "
    "Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job "
    "Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document>\n"
    "    AuthType Default\n"
    "    Require user @OWNER @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class "
    "CUPS-Delete-Class CUPS-Set-Default>\n"
    "    AuthType Default\n"
    "    Require user @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Pause-Printer Resume-Printer Enable-Printer Disable-Printer "
    "Pause-Printer-After-Current-Job Hold-New-Jobs Release-Held-New-Jobs Deactivate-Printer "
    "Activate-Printer Restart-Printer Shutdown-Printer Startup-Printer Promote-Job "
    "Schedule-Job-After Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>\n"
    "    AuthType Default\n"
    "    Require user @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Cancel-Job CUPS-Authenticate-Job>\n"
    "    AuthType Default\n"
    "    Require user @OWNER @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit All>\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "</Policy>\n";

// Creates a folder with exactly this mode.
void MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  ::chmod(path.c_str(), mode);
}

// Links `link` to `target`; a scheduler without one of the machine's helpers or filters would
// fail the tests later and far from the cause.
void MakeLink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot link " + link + ": " + std::strerror(errno));
}

// Gives the file to root, as CUPS requires of the backends and filters it runs as root; an
// ordinary user's scheduler runs them as that user, and cannot give them away.
void GiveToRoot(const std::string& path) {
  if (::chown(path.c_str(), 0, 0) != 0 && ::geteuid() == 0)
    throw std::runtime_error("cannot give " + path + " to root: " + std::strerror(errno));
}

// Whether something accepts connections on the Unix socket.
bool Accepts(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

// Lays out the root: logs, PPDs, cache, state, the listener folder and the server-bin folder.
PrivateCupsd::PrivateCupsd() {
  const std::string& root = dir_.path();
  // CUPS's unprivileged user runs the filters and must reach the spool below the root.
  ::chmod(root.c_str(), 0755);
  socket_ = root + "/cups.sock";
  serverBin_ = root + "/serverbin";
  spoolDir_ = root + "/quillet-spool";
  for (const char* sub : {"/log", "/ppd", "/cache", "/state"})
    MakeFolder(root + sub, 0755);
  MakeFolder(spoolDir_, 0755);
  MakeFolder(serverBin_, 0755);
  MakeFolder(serverBin_ + "/backend", 0755);
  // The machine's helpers; the backend folder is the test's own.
  for (const char* sub : {"daemon", "cgi-bin", "notifier", "monitor", "driver"}) {
    const std::string target = std::string(kSystemServerBin) + "/" + sub;
    if (::access(target.c_str(), F_OK) == 0)
      MakeLink(target, serverBin_ + "/" + sub);
  }
  // The filter folder is the test's own too (an installer run against this scheduler writes
  // into it): the machine's filters linked one by one, and the PDF printer's own filters.
  MakeFolder(serverBin_ + "/filter", 0755);
  const std::string systemFilters = std::string(kSystemServerBin) + "/filter";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(systemFilters, ignored)) {
    // Never a link to a filter of ours that the machine has: the copy below would be written
    // through it into the machine's folder, under every other test's scheduler.
    if (IsOwnFilter(entry.path().filename().string()))
      continue;
    MakeLink(entry.path().string(), serverBin_ + "/filter/" + entry.path().filename().string());
  }
  for (const char* filter : kOwnFilters) {
    std::ifstream built(TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/" + filter,
                        std::ios::binary);
    if (!built)
      continue;
    std::ostringstream content;
    content << built.rdbuf();
    const std::string path =
        dir_.Write(std::string("serverbin/filter/") + filter, content.str(), 0755);
    GiveToRoot(path);
  }
  std::ifstream types(TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/" + kOwnTypes,
                      std::ios::binary);
  if (types) {
    std::ostringstream content;
    content << types.rdbuf();
    dir_.Write(kOwnTypes, content.str(), 0644);
  }
  SetEnv("QUILLET_SPOOL_DIR", spoolDir_);
}

// Stops the scheduler if it still runs.
PrivateCupsd::~PrivateCupsd() {
  Stop();
}

// Looks for the programs the fixture runs.
bool PrivateCupsd::Installed() {
  return ::access(kCupsd, X_OK) == 0 && ::access(kLpadmin, X_OK) == 0 && ::access(kLp, X_OK) == 0;
}

// Writes the backend, owned by root as CUPS requires.
std::string PrivateCupsd::AddBackend(const std::string& name, const std::string& content,
                                     int mode) {
  const std::string path = dir_.Write("serverbin/backend/" + name, content, mode);
  GiveToRoot(path);
  return path;
}

std::string PrivateCupsd::KeepingBackend(const std::string& scheme) {
  return "#!/bin/sh\n"
         "[ $# -eq 0 ] && { echo 'direct " +
         scheme +
         " \"Unknown\" \"Keep\"'; exit 0; }\n"
         "cat \"${6:--}\" > \"$QUILLET_SPOOL_DIR/received-$1.tmp\"\n"
         "mv \"$QUILLET_SPOOL_DIR/received-$1.tmp\" \"$QUILLET_SPOOL_DIR/received-$1\"\n";
}

std::string PrivateCupsd::AwaitReceived(int job, int seconds) const {
  const std::string received = spoolDir_ + "/received-" + std::to_string(job);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (::access(received.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline)
      return "";
    std::this_thread::sleep_for(kPollStep);
  }
  return received;
}

// Remembers a SetEnv line for cups-files.conf.
void PrivateCupsd::SetEnv(const std::string& name, const std::string& value) {
  environment_.push_back("SetEnv " + name + " " + value);
}

// Writes cupsd.conf (the socket, no network, no browsing, the stock "authenticated" policy) and
// cups-files.conf (every folder in the root).
void PrivateCupsd::WriteConfiguration() {
  const std::string& d = dir_.path();
  dir_.Write("cupsd.conf", "Listen " + socket_ +
                               "\n"
                               "LogLevel " +
                               logLevel_ +
                               "\n"
                               "Browsing No\n"
                               "WebInterface No\n"
                               "<Location />\nOrder allow,deny\nAllow all\n</Location>\n" +
                               (authenticatedPolicy_ ? kAuthenticatedPolicy : ""));
  std::string files = "ServerRoot " + d + "\nServerBin " + serverBin_ + "\nRequestRoot " + d +
                      "/spool\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nErrorLog " + d +
                      "/log/error_log\nAccessLog " + d + "/log/access_log\nPageLog " + d +
                      "/log/page_log\nPrintcap " + d + "/printcap\n";
  for (const std::string& line : environment_)
    files += line + "\n";
  dir_.Write("cups-files.conf", files);
}

// Starts cupsd in the foreground and waits for its socket to accept connections.
bool PrivateCupsd::Start() {
  if (pid_ > 0)
    return true;
  WriteConfiguration();
  const std::string conf = dir_.path() + "/cupsd.conf";
  const std::string files = dir_.path() + "/cups-files.conf";
  const std::string out = dir_.path() + "/log/cupsd.out";
  std::vector<std::string> args = {kCupsd, "-f", "-c", conf, "-s", files};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = ::posix_spawn(&pid_, kCupsd, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = 0;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(socket_))
      return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;  // it gave up; its reasons are in the log
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  Stop();
  return false;
}

// Asks cupsd to end, and kills it when it does not in time.
void PrivateCupsd::Stop() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = 0;
}

// The end of cupsd's own output and its error log.
std::string PrivateCupsd::ErrorLog() const {
  std::string text;
  for (const char* name : {"/log/cupsd.out", "/log/error_log"}) {
    std::ifstream in(dir_.path() + name);
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  // The end is what explains a failure; keep messages readable.
  constexpr std::size_t kTail = 8000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

// Sets CUPS_SERVER here and makes libcups read it again.
void PrivateCupsd::UseInThisProcess() const {
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  cupsSetServer(nullptr);  // libcups reads CUPS_SERVER again and drops its old connection
}

// Runs the program with CUPS_SERVER naming this scheduler.
ChildResult PrivateCupsd::RunClient(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    std::vector<std::string> extraEnvironment) const {
  extraEnvironment.push_back(ServerEnvironment());
  return RunChild(program, arguments, ChildOptions{extraEnvironment, "", 60});
}

// Runs lpadmin for the queue.
bool PrivateCupsd::AddQueue(const std::string& queue, const std::string& description,
                            const std::string& deviceUri, const std::string& ppd,
                            const std::vector<std::string>& options, std::string* error) const {
  std::vector<std::string> args = {"-p", queue, "-D", description, "-v", deviceUri};
  if (ppd.empty()) {
    args.insert(args.end(), {"-m", "raw"});
  } else {
    args.insert(args.end(), {"-P", ppd});
  }
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("-E");
  const ChildResult result = RunClient(kLpadmin, args);
  if (result.exitStatus != 0 && error != nullptr)
    *error = result.out + result.err;
  return result.exitStatus == 0;
}

// Writes a minimal PDF-in PPD with the driver file lines.
std::string PrivateCupsd::WritePpd(const std::string& name,
                                   const std::vector<std::string>& driverFiles) const {
  std::string ppd =
      "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
      "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"TEST.PPD\"\n"
      "*Manufacturer: \"Test\"\n*Product: \"(Test)\"\n*ModelName: \"Test\"\n"
      "*ShortNickName: \"Test\"\n*NickName: \"Test\"\n*PSVersion: \"(3010.000) 0\"\n"
      "*LanguageLevel: \"3\"\n*ColorDevice: True\n*DefaultColorSpace: RGB\n"
      "*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n"
      "*TTRasterizer: Type42\n*cupsVersion: 2.4\n*cupsManualCopies: False\n"
      "*cupsFilter2: \"application/vnd.cups-pdf application/pdf 0 -\"\n*HWMargins: 0 0 0 0\n"
      "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
      "*DefaultPageSize: Letter\n"
      "*PageSize Letter/US Letter: \"<</PageSize[612 792]/ImagingBBox null>>setpagedevice\"\n"
      "*CloseUI: *PageSize\n*OpenUI *PageRegion: PickOne\n"
      "*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: Letter\n"
      "*PageRegion Letter/US Letter: \"<</PageSize[612 792]/ImagingBBox null>>setpagedevice\"\n"
      "*CloseUI: *PageRegion\n*DefaultImageableArea: Letter\n"
      "*ImageableArea Letter/US Letter: \"0 0 612 792\"\n*DefaultPaperDimension: Letter\n"
      "*PaperDimension Letter/US Letter: \"612 792\"\n";
  for (const std::string& file : driverFiles)
    ppd += "*QuilletDriverFile: \"" + file + "\"\n";
  return dir_.Write(name, ppd);
}

// Runs lp and reads the job id from its answer.
int PrivateCupsd::SubmitJob(const std::string& queue, const std::string& file,
                            const std::vector<std::string>& lpArguments) const {
  std::vector<std::string> args = {"-d", queue};
  args.insert(args.end(), lpArguments.begin(), lpArguments.end());
  args.insert(args.end(), {"--", file});
  const ChildResult result = RunClient(kLp, args);
  // "request id is <queue>-<id> (1 file(s))"
  const std::string marker = "request id is " + queue + "-";
  const std::size_t at = result.out.find(marker);
  if (result.exitStatus != 0 || at == std::string::npos)
    return -1;
  return std::atoi(result.out.c_str() + at + marker.size());
}

}  // namespace quillet_test
