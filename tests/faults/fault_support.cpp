/*
 * Finds what a run leaves behind by reading /proc and /dev/shm afresh at each call, and ends
 * processes that outstay their limit. A module's region GUID is cut from its command line, and
 * that GUID then picks out its shared-memory names. The two waiting functions collect exit
 * statuses with waitpid, which for orphaned descendants works only while a SubreaperScope is
 * alive.
 */
#include "fault_support.h"
#include "support/file_reading.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quillet_test {

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    // The name in parentheses may itself hold spaces or ')', so fields count from the last one: "7
    // (a) b) S 3" gives state S, parent 3.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent)
      children.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return children;
}

std::string CommandLineOf(pid_t pid) {
  std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : line) {
    if (c == '\0')
      c = ' ';
  }
  return line;
}

std::string RegionGuidOf(pid_t module) {
  const std::string line = CommandLineOf(module);
  const std::string option = "--config-id=atMemMap_";
  const std::size_t at = line.find(option);
  if (at == std::string::npos)
    return "";
  // A GUID's text is 36 characters; the cut drops any arguments after it.
  return line.substr(at + option.size(), 36);
}

std::string ShmObjectsOf(const std::string& guid) {
  std::string found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    // An empty `guid` would be found in every name.
    if (!guid.empty() && name.find(guid) != std::string::npos)
      found += name + " ";
  }
  return found;
}

SubreaperScope::SubreaperScope() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

SubreaperScope::~SubreaperScope() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::optional<int> ReapWithin(pid_t pid, double seconds) {
  int status = 0;
  if (WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds))
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

bool GoneWithin(pid_t pid, double seconds) {
  const std::string entry = "/proc/" + std::to_string(pid);
  const bool gone = WaitUntil(
      [&] {
        int status = 0;
        // An ended orphan keeps its /proc entry until reaped, so waitpid comes first; for
        // another's child it fails and the entry decides.
        return ::waitpid(pid, &status, WNOHANG) == pid || ::access(entry.c_str(), F_OK) != 0;
      },
      seconds);
  if (!gone) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
  }
  return gone;
}

}  // namespace quillet_test
