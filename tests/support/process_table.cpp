#include "support/process_table.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/background_process.h"
#include "support/file_reading.h"

namespace quillet_test {
namespace {

std::string Describe(const ProcessEntry& entry) {
  return std::to_string(entry.pid) + ": " + entry.commandLine + "; ";
}

}  // namespace

std::vector<ProcessEntry> LiveProcesses() {
  std::vector<ProcessEntry> live;
  std::error_code error;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // "pid (comm) state ppid pgrp ...": the command name may hold anything up to the last ')'.
    const std::string stat = ReadFile(dir.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    ProcessEntry entry;
    rest >> state >> parent >> entry.group;
    if (!rest || state == 'Z' || state == 'X')
      continue;
    entry.pid = static_cast<pid_t>(std::stol(name));
    entry.commandLine = ReadFile(dir.path().string() + "/cmdline");
    for (char& c : entry.commandLine) {
      if (c == '\0')
        c = ' ';
    }
    live.push_back(std::move(entry));
  }
  return live;
}

std::string LiveInGroup(pid_t group) {
  std::string found;
  for (const ProcessEntry& entry : LiveProcesses()) {
    if (entry.group == group)
      found += Describe(entry);
  }
  return found;
}

std::string LiveWithMark(const std::string& mark) {
  std::string found;
  for (const ProcessEntry& entry : LiveProcesses()) {
    if (entry.pid == ::getpid())
      continue;
    const std::string environment = ReadFile("/proc/" + std::to_string(entry.pid) + "/environ");
    if (entry.commandLine.find(mark) != std::string::npos ||
        environment.find(mark) != std::string::npos)
      found += Describe(entry);
  }
  return found;
}

}  // namespace quillet_test
