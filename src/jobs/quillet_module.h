// CATLQuilletModule: the process's module object in its role as the sink of the driver's job
// events. Its sink map sends each event to the handler that tracks, counts and finishes jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "platform/driver_object.h"

namespace quillet_core {

class QuilletApp;

// The connection cookie of a sink that is not connected.
inline constexpr std::uint32_t SINK_NOT_CONNECTED = 0xFEFEFEFE;
inline constexpr std::int32_t JOB_INFO_BUFFER_SIZE = 32768;

// Events that the driver fires from inside a call that one of the handlers made (a re-entrant
// event) are not handled on top of that handler: they wait in order until the call has
// returned, so a driver that answers every call with more events cannot make the module recurse
// without end. They are dropped once the run is quitting, and a driver that keeps this up for
// MAX_EVENTS_FROM_INSIDE_CALLS events in one go ends the run as an error.
class CATLQuilletModule : public platform::EventSink {
 public:
  // Dispatches an event through the sink map: unknown DISPIDs, and events whose job id is not
  // there, are answered with success and do nothing.
  std::int32_t Invoke(std::int32_t dispid, std::span<const platform::DispatchValue> args) override;

  // Handles, in the order they came, the events that arrived inside the driver call a handler
  // has just made; called by the handlers after each call. Within a pass already running
  // further up, it leaves them to that pass.
  void HandleEventsFromInsideCalls();

  // The handlers of the sink map.
  void OnStartDocPost(std::int32_t jobId);
  void OnJobFinished(std::int32_t jobId);
  void OnPagePrinted(std::int32_t jobId);
  void OnJobData(std::int32_t jobId);
  void OnJobCancelled(std::int32_t jobId);
  void OnIgnoredEvent() {}

  // The sink's connection state, filled by ConnectDriverEvents.
  platform::EventInterface events;
  std::uint32_t cookie = SINK_NOT_CONNECTED;

  // Not owned. Null until set-up has configured the driver, and again once a timeout or the
  // spooler poll has ended the run: every event is ignored while it is null.
  QuilletApp* app = nullptr;

  // Re-entrant events handled in one go before the run ends as an error.
  static constexpr std::size_t MAX_EVENTS_FROM_INSIDE_CALLS = 10000;

 private:
  using JobHandler = void (CATLQuilletModule::*)(std::int32_t);
  struct HeldEvent {
    JobHandler handler;
    std::int32_t jobId;
  };

  std::deque<HeldEvent> held_;
  bool handling_ = false;  // a handler is running: a new event comes from inside its call
  bool passing_ = false;   // HandleEventsFromInsideCalls is working through held_
};

// The process's one module object.
CATLQuilletModule& QuilletModuleObject();

}  // namespace quillet_core
