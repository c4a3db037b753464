// CATLQuilletModule: the process's module object in its role as the sink of the driver's job
// events. Its sink map sends each event to the handler that tracks, counts and finishes jobs.
#pragma once

#include <cstdint>
#include <span>

#include "platform/driver_object.h"

namespace quillet_impl {

class QuilletApp;

// The connection cookie of a sink that is not connected.
inline constexpr std::uint32_t SINK_NOT_CONNECTED = 0xFEFEFEFE;
inline constexpr std::int32_t JOB_INFO_BUFFER_SIZE = 32768;

class CATLQuilletModule : public platform::EventSink {
 public:
  // Dispatches an event through the sink map: unknown DISPIDs, and events whose job id is not
  // there, are answered with success and do nothing.
  std::int32_t Invoke(std::int32_t dispid, std::span<const platform::DispatchValue> args) override;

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
};

// The process's one module object.
CATLQuilletModule& QuilletModuleObject();

}  // namespace quillet_impl
