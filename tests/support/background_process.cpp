#include "support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace quillet_test {

Background::Background(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& outPath)
    : outPath_(outPath) {
  std::vector<std::string> env = environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The '=' is part of the compared prefix, so an extra "PATHX=1" does not displace an inherited
    // PATH.
    for (const std::string& extra : environment)
      replaced = replaced || extra.rfind(name + "=", 0) == 0;
    if (!replaced)
      env.push_back(entry);
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // These pointers refer into argv and env, so both vectors must stay unchanged until the spawn;
  // each array has to end with a null pointer.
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
  // With WNOHANG, waitpid returns 0 while the child runs, which leaves the status unset and lets
  // the polling go on.
  if (status_ || pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_)
    return status_.has_value();
  // A child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

}  // namespace quillet_test
