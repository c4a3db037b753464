// The machine's live processes as /proc shows them, to find what a run left running: by process
// group, and by a mark in a process's command line or environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillet_test {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t group = 0;
  std::string commandLine;  // the arguments, each followed by one space
};

// Every process that still runs (zombies left out, since they run no more).
std::vector<ProcessEntry> LiveProcesses();

// "pid: command line; " for each live process of the group; "" when there is none.
std::string LiveInGroup(pid_t group);

// The same for each live process (other than this one) whose command line or environment holds
// `mark`.
std::string LiveWithMark(const std::string& mark);

}  // namespace quillet_test
