#include "fault_support.h"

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

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Background::Background(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& outPath)
    : outPath_(outPath) {
  std::vector<std::string> env = environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : environment)
      replaced = replaced || extra.rfind(name + "=", 0) == 0;
    if (!replaced)
      env.push_back(entry);
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args, envp;
  for (std::string& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (outPath + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Background::~Background() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Background::WaitFor(double seconds) {
  WaitUntil([&] { return Reap(); }, seconds);
  return status_;
}

bool Background::Reap() {
  int status = 0;
  if (status_ || pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_)
    return status_.has_value();
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string stat = ReadWholeFile(entry.path().string() + "/stat");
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
  std::string line = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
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
  return line.substr(at + option.size(), 36);
}

std::string ShmObjectsOf(const std::string& guid) {
  std::string found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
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
