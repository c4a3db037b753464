// A double of the run loop: the test decides when messages are delivered and when the timer
// ticks, so whole runs go at the test's pace without waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "platform/run_loop.h"

namespace quillet_test {

class FakeRunLoop : public quillet_core::platform::RunLoop {
 public:
  struct Message {
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
  };

  bool CreateHiddenWindow(quillet_core::platform::WindowProcedure& procedure,
                          std::intptr_t creationParameter) override {
    if (!windowCanBeCreated)
      return false;
    procedure_ = &procedure;
    alive_ = true;
    procedure.HandleMessage(quillet_core::platform::MESSAGE_CREATE, 0, creationParameter);
    return true;
  }
  bool IsWindow() override { return alive_; }
  void DestroyWindow() override {
    if (!alive_)
      return;
    procedure_->HandleMessage(quillet_core::platform::MESSAGE_DESTROY, 0, 0);
    alive_ = false;
    timers.clear();
  }
  bool PostWindowMessage(std::uint32_t message, std::uintptr_t wParam,
                         std::intptr_t lParam) override {
    if (!alive_)
      return false;
    queue.push_back({message, wParam, lParam});
    return true;
  }
  bool SetTimer(std::uintptr_t id, std::uint32_t periodMs) override {
    timers[id] = periodMs;
    return alive_;
  }
  void KillTimer(std::uintptr_t id) override { timers.erase(id); }
  void PostQuit(std::int32_t code) override {
    quitCode = code;
    ++quitRequests;
  }

  // Delivers the queued messages, then the scripted steps (each a function the test gives, run
  // as if a timer tick or a driver event had arrived) until the quit is taken.
  void Run() override {
    ++runs;
    for (;;) {
      while (!queue.empty()) {
        const Message m = queue.front();
        queue.pop_front();
        Deliver(m.message, m.wParam, m.lParam);
      }
      if (quitCode || steps.empty())
        return;
      auto step = std::move(steps.front());
      steps.pop_front();
      step();
    }
  }

  // Delivers one tick of timer `id`, as the loop would while the timer runs.
  void Tick(std::uintptr_t id) {
    if (timers.contains(id))
      Deliver(quillet_core::platform::MESSAGE_TIMER, id, 0);
  }

  std::intptr_t Deliver(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    return alive_ ? procedure_->HandleMessage(message, wParam, lParam) : 0;
  }

  bool windowCanBeCreated = true;
  std::deque<Message> queue;
  std::map<std::uintptr_t, std::uint32_t> timers;
  std::deque<std::function<void()>> steps;
  std::optional<std::int32_t> quitCode;
  int quitRequests = 0;
  int runs = 0;

 private:
  quillet_core::platform::WindowProcedure* procedure_ = nullptr;
  bool alive_ = false;
};

}  // namespace quillet_test
