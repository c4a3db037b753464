// Runs a program on a pseudo-terminal of its own (standard input, output and error), as a person
// at a terminal would, and collects everything it writes there.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillet_host_test {

struct TerminalResult {
  std::string screen;   // the bytes written to the terminal, as they came
  int exitStatus = -1;  // -1 when it did not exit normally
};

// `environment` entries are added to this process's environment; `cwd` is the working folder.
inline TerminalResult RunOnTerminal(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& environment,
                                    const std::string& cwd) {
  TerminalResult result;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 200;
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0)
    return result;
  if (pid == 0) {
    for (const std::string& entry : environment)
      ::putenv(const_cast<char*>(entry.c_str()));
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // Read until the other side is closed (EIO once the program and its children are gone).
  char buffer[4096];
  for (;;) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0)
      break;
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0)
      break;
    result.screen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace quillet_host_test
