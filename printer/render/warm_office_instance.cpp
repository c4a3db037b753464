#include "warm_office_instance.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/errno_reason.h"
#include "protocol/office_suite.h"

namespace quillet_printer {
namespace {

using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildStream;
using quillet_common::posix::SpawnRequest;

// The process group and resident pages of the process with the /proc entry `pid`; false when
// it has gone. The command name in the stat line is in parentheses and may hold anything, so
// the fields are read after its last ')'.
bool GroupAndPages(const char* pid, pid_t& group, long& pages) {
  std::ifstream stat(std::string("/proc/") + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long parent = 0, processGroup = 0;
  fields >> state >> parent >> processGroup;
  std::ifstream statm(std::string("/proc/") + pid + "/statm");
  long size = 0;
  pages = 0;
  statm >> size >> pages;
  group = static_cast<pid_t>(processGroup);
  return static_cast<bool>(fields);
}

}  // namespace

std::vector<std::string> WarmOfficeCommand(const WarmOfficeStart& start) {
  std::vector<std::string> argv = start.command;
  for (std::string word :
       {quillet_protocol::OfficeProfileOption(start.profileFolder), std::string("--headless"),
        std::string("--invisible"), std::string("--norestore"), std::string("--nologo"),
        std::string("--nodefault"), std::string("--nolockcheck"),
        "--accept=pipe,name=" + start.pipeName + ";urp;StarOffice.ComponentContext"})
    argv.push_back(std::move(word));
  return argv;
}

WarmOfficeInstance::~WarmOfficeInstance() {
  Kill();
}

bool WarmOfficeInstance::Start(const WarmOfficeStart& start, std::string& error) {
  Kill();
  if (::mkdir(start.profileFolder.c_str(), 0700) != 0) {
    error = "cannot make the office profile " + start.profileFolder + ": " +
            quillet_common::ErrnoReason(errno);
    return false;
  }
  profileFolder_ = start.profileFolder;
  if (const int failed = keeper_.Start(std::chrono::milliseconds(0)); failed != 0) {
    error =
        "cannot start a process group for the office suite: " + quillet_common::ErrnoReason(failed);
    Kill();
    return false;
  }
  SpawnRequest request;
  request.argv = WarmOfficeCommand(start);
  request.group = ChildGroup::Join;
  request.joinGroup = keeper_.group();
  request.output = ChildStream::Null;
  request.error = ChildStream::Null;
  if (const int failed = suite_.Start(request); failed != 0) {
    error = "cannot start the office suite " + start.command.front() + ": " +
            quillet_common::ErrnoReason(failed);
    Kill();
    return false;
  }
  pipeName_ = start.pipeName;
  return true;
}

bool WarmOfficeInstance::Running() {
  return suite_.started() && !suite_.TryReap();
}

std::string WarmOfficeInstance::HowItEnded() const {
  const int status = suite_.waitStatus();
  if (!suite_.ended())
    return "still runs";
  if (WIFSIGNALED(status))
    return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

std::size_t WarmOfficeInstance::MemoryBytes() const {
  const pid_t group = keeper_.group();
  if (group <= 0)
    return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc)
    return 0;
  long pages = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    pid_t processGroup = 0;
    long resident = 0;
    if (GroupAndPages(entry->d_name, processGroup, resident) && processGroup == group)
      pages += resident;
  }
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void WarmOfficeInstance::Kill() {
  // The keeper leads the group until it ends, so the id names no other group here.
  if (keeper_.group() > 0)
    ::kill(-keeper_.group(), SIGKILL);
  if (suite_.started() && !suite_.ended())
    suite_.Kill();
  keeper_.EndGroup();
  suite_ = quillet_common::posix::ChildProcess();
  if (!profileFolder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profileFolder_, ec);
    profileFolder_.clear();
  }
  // A suite killed leaves its pipe's socket file in /tmp, where the suite's runtime puts it.
  if (!pipeName_.empty())
    ::unlink(("/tmp/OSL_PIPE_" + std::to_string(::getuid()) + "_" + pipeName_).c_str());
  pipeName_.clear();
}

}  // namespace quillet_printer
