// A double of the elevated launcher: a scripted launch outcome and scripted waits.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/elevated_launcher.h"

namespace quillet_test {

class FakeLauncher : public quillet_core::platform::ElevatedLauncher {
 public:
  using WaitResult = quillet_core::platform::LaunchedProcess::WaitResult;
  using Kind = quillet_core::platform::LaunchOutcome::Kind;

  // What the launch does and what the started program does.
  Kind outcome = Kind::Started;
  std::int32_t errorCode = 0;
  bool handsBackProcess = true;
  int waitsBeforeExit = 0;  // timed-out waits before the program ends
  WaitResult finalWait = WaitResult::Exited;
  bool exitCodeReadable = true;
  std::int32_t exitCode = 0;

  // What the core asked for.
  std::vector<std::u16string> startedPrograms;
  std::vector<std::vector<std::u16string>> startedArguments;
  int waits = 0;
  std::vector<std::uint32_t> waitMilliseconds;

  quillet_core::platform::LaunchOutcome StartElevated(
      const std::u16string& program, const std::vector<std::u16string>& arguments) override {
    startedPrograms.push_back(program);
    startedArguments.push_back(arguments);
    quillet_core::platform::LaunchOutcome result;
    result.kind = outcome;
    result.errorCode = errorCode;
    if (outcome == Kind::Started && handsBackProcess)
      result.process = std::make_unique<Process>(*this);
    return result;
  }

 private:
  class Process : public quillet_core::platform::LaunchedProcess {
   public:
    explicit Process(FakeLauncher& owner) : owner_(owner) {}
    WaitResult Wait(std::uint32_t milliseconds) override {
      ++owner_.waits;
      owner_.waitMilliseconds.push_back(milliseconds);
      // The count already includes this wait: with waitsBeforeExit 2, waits 1 and 2 time out and
      // the third returns finalWait. It belongs to the launcher, so a second process continues it
      // instead of starting at zero.
      if (owner_.waits <= owner_.waitsBeforeExit)
        return WaitResult::TimedOut;
      return owner_.finalWait;
    }
    bool ExitCode(std::int32_t& code) override {
      // The code is written even when the return value says it could not be read.
      code = owner_.exitCode;
      return owner_.exitCodeReadable;
    }

   private:
    FakeLauncher& owner_;
  };
};

}  // namespace quillet_test
