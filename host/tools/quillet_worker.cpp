// quillet-worker: converts the conversion requests of a broker's queue with this machine's PDF
// printer and replies to each with its PDF and result.
//
// A request is acknowledged only after the broker has confirmed its reply, so that a worker that
// dies leaves it to be delivered again. A conversion that fails is returned to the queue; on its
// last delivery (the queue's x-delivery-limit) it goes to the dead-letter queue NAME.dead with
// its reason, and its requester gets the error.
//
// Exit status: 0 after SIGTERM, SIGINT or SIGHUP once the current requests are settled; 1 when
// the metrics endpoint's port cannot be had; 2 for a bad command line.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "interrupt_watch.h"
#include "json_report.h"
#include "worker_amqp.h"
#include "worker_http.h"
#include "worker_message.h"
#include "worker_metrics.h"
#include "worker_options.h"
#include "worker_slots.h"

namespace {

using quillet_host::worker::AmqpConnection;
using quillet_host::worker::Delivery;
using quillet_host::worker::Finished;
using quillet_host::worker::Header;
using quillet_host::worker::MessageProperties;
using quillet_host::worker::Task;
using quillet_host::worker::WorkerMetrics;
using quillet_host::worker::WorkerSettings;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kFirstBackOff = std::chrono::milliseconds(200);
constexpr auto kLastBackOff = std::chrono::seconds(10);
constexpr int kHeartbeatSeconds = 30;

void Say(const std::string& text) {
  std::fprintf(stderr, "quillet-worker: %s\n", text.c_str());
}

std::string DeadLetterQueue(const WorkerSettings& s) {
  return s.queue + ".dead";
}

// How many times the broker delivered the message before (quorum queues count returns).
std::int64_t EarlierDeliveries(const Delivery& d) {
  const quillet_host::worker::HeaderValue* count = d.properties.Find("x-delivery-count");
  return count != nullptr && count->kind == quillet_host::worker::HeaderValue::Kind::Number
             ? count->number
             : 0;
}

class Worker {
 public:
  Worker(const WorkerSettings& settings, quillet_host::convert::InterruptWatch& watch)
      : s_(settings), watch_(watch), slots_(settings) {
    metrics_.slots = settings.slots;
  }

  // The HTTP endpoint, when one was asked for; false when its port cannot be had.
  bool Listen() {
    if (s_.metricsPort < 0)
      return true;
    endpoint_ = std::make_unique<quillet_host::worker::MetricsEndpoint>();
    std::string error;
    if (!endpoint_->Start(s_.metricsPort, error)) {
      Say(error);
      return false;
    }
    Say("metrics on http://127.0.0.1:" + std::to_string(endpoint_->port()) + "/metrics");
    WriteMetrics(true);
    return true;
  }

  void Run() {
    auto backOff = kFirstBackOff;
    for (;;) {
      WatchSignals();
      if (stopping_ && (!connected_ || slots_.inFlight() == 0))
        break;
      if (!connected_) {
        if (!Connect()) {
          Pause(backOff);
          backOff = std::min<std::chrono::milliseconds>(backOff * 2, kLastBackOff);
          continue;
        }
        backOff = kFirstBackOff;
      }
      for (Finished& done : slots_.TakeFinished())
        Settle(done);
      if (connected_)
        Receive();
      WriteMetrics();
    }
    // Whatever is still converting belongs to a connection that is gone: the broker has
    // returned it to the queue already.
    slots_.StopAll();
    SetReady(false);
    Disconnect();
    WriteMetrics(true);
  }

 private:
  void WatchSignals() {
    if (stopping_ || watch_.signal() == 0)
      return;
    stopping_ = true;
    stopAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(s_.stopGraceSeconds));
    Say("stopping: no new requests; " + std::to_string(slots_.inFlight()) + " in progress");
    SetReady(false);
    std::string error;
    if (connected_ && !consumer_.CancelConsumer(error))
      Lost(error);
  }

  bool Connect() {
    std::string error;
    std::uint32_t depth = 0;
    std::string name;
    using quillet_host::worker::NumberHeader;
    using quillet_host::worker::TextHeader;
    const quillet_host::worker::QueueDeclaration dead{
        DeadLetterQueue(s_), true, false, false, {TextHeader("x-queue-type", "quorum")}};
    const quillet_host::worker::QueueDeclaration queue{
        s_.queue,
        true,
        false,
        false,
        {TextHeader("x-queue-type", "quorum"), NumberHeader("x-delivery-limit", s_.deliveryLimit),
         TextHeader("x-dead-letter-exchange", ""),
         TextHeader("x-dead-letter-routing-key", DeadLetterQueue(s_))}};
    const bool ok = consumer_.Open(s_.broker, kHeartbeatSeconds, error) &&
                    consumer_.DeclareQueue(dead, name, error) &&
                    consumer_.DeclareQueue(queue, name, error, &depth) &&
                    consumer_.Prefetch(s_.slots, error) && consumer_.Consume(s_.queue, error) &&
                    publisher_.Open(s_.broker, 0, error) && publisher_.ConfirmPublishes(error);
    if (!ok) {
      Say(error);
      Disconnect();
      return false;
    }
    if (everConnected_)
      ++metrics_.reconnects;
    everConnected_ = true;
    ++generation_;
    connected_ = true;
    metrics_.connected = true;
    metrics_.queueDepth = depth;
    Say("consuming '" + s_.queue + "' on " + s_.broker.Shown() + " with " +
        std::to_string(s_.slots) + " slot(s)");
    SetReady(true);
    return true;
  }

  void Disconnect() {
    consumer_.Close();
    publisher_.Close();
    connected_ = false;
    metrics_.connected = false;
  }

  void Lost(const std::string& why) {
    Say("lost the broker: " + why);
    SetReady(false);
    Disconnect();
  }

  void SetReady(bool ready) {
    ready_ = ready;
    quillet_host::worker::SetReady(s_.readyFile, ready);
    if (endpoint_)
      endpoint_->Publish(quillet_host::worker::PrometheusText(metrics_), ready_);
  }

  // Sleeps for `time` unless a signal comes first.
  void Pause(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end && !stopping_) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kPoll, time));
      WatchSignals();
    }
  }

  void Receive() {
    if (stopping_ && Clock::now() >= stopAt_)
      slots_.StopAll();
    auto delivery = std::make_unique<Task>();
    std::string error;
    switch (consumer_.Next(delivery->delivery, kPoll, error)) {
      case AmqpConnection::Wait::Idle:
        return;
      case AmqpConnection::Wait::Lost:
        Lost(error);
        return;
      case AmqpConnection::Wait::Message:
        break;
    }
    if (stopping_) {
      // It was on its way before the consumer was cancelled.
      if (!consumer_.Reject(delivery->delivery.tag, true, error))
        Lost(error);
      return;
    }
    Take(std::move(delivery));
  }

  // Reads a delivery and hands it to a slot, or gives it up when it cannot be a request.
  void Take(std::unique_ptr<Task> task) {
    using quillet_host::worker::HeaderValue;
    const Delivery& d = task->delivery;
    const HeaderValue* format = d.properties.Find(quillet_host::worker::FORMAT_HEADER);
    quillet_host::worker::ReadRequest read;
    if (format == nullptr || format->kind != HeaderValue::Kind::Number ||
        format->number != quillet_host::worker::FORMAT_VERSION) {
      read.error = "the message has no \"quillet-format\" header of version " +
                   std::to_string(quillet_host::worker::FORMAT_VERSION);
    } else {
      read = quillet_host::worker::ParseRequest(d.body);
      if (read.request && d.properties.replyTo.empty()) {
        read.request.reset();
        read.error = "the request has no reply_to";
      }
    }
    if (!read.request) {
      Say("refused a message: " + read.error);
      GiveUp(*task, read.requestId, read.error, quillet_host::convert::JsonError(read.error, 2));
      return;
    }
    task->request = std::move(*read.request);
    task->generation = generation_;
    slots_.Submit(std::move(task));
  }

  // Ends a conversion: the reply published and confirmed, then the request acknowledged; or
  // the request returned to the queue for another try; or given up.
  void Settle(Finished& done) {
    Task& task = *done.task;
    metrics_.seconds += done.converted.seconds;
    if (task.generation != generation_ || !connected_)
      return;  // its connection is gone, and with it the delivery: the broker has it again
    std::string error;
    if (done.stopped) {
      if (!consumer_.Reject(task.delivery.tag, true, error))
        Lost(error);
      return;
    }
    if (done.converted.ok) {
      if (!Reply(task, task.request.requestId, true,
                 quillet_host::worker::ReplyBody(done.converted.json, done.converted.pdf), error) ||
          !consumer_.Ack(task.delivery.tag, error)) {
        Lost(error);
        return;
      }
      ++metrics_.documents;
      metrics_.pages += static_cast<std::uint64_t>(std::max(done.converted.pages, 0));
      return;
    }
    ++metrics_.failures;
    if (EarlierDeliveries(task.delivery) < s_.deliveryLimit) {
      Say(task.request.name + ": " + done.converted.message + " (returned for another try)");
      if (!consumer_.Reject(task.delivery.tag, true, error))
        Lost(error);
      return;
    }
    GiveUp(task, task.request.requestId, done.converted.message, done.converted.json);
  }

  // Sends the request to the dead-letter queue with its reason and the error to its
  // requester, then acknowledges it.
  void GiveUp(const Task& task, const std::string& requestId, const std::string& reason,
              const std::string& jsonLine) {
    using quillet_host::worker::TextHeader;
    std::string error;
    MessageProperties dead = task.delivery.properties;
    dead.headers.push_back(TextHeader(quillet_host::worker::REASON_HEADER, reason));
    if (!requestId.empty())
      dead.headers.push_back(TextHeader(quillet_host::worker::REQUEST_ID_HEADER, requestId));
    const bool sent = publisher_.Publish(DeadLetterQueue(s_), dead, task.delivery.body, error) &&
                      (task.delivery.properties.replyTo.empty() ||
                       Reply(task, requestId, false, jsonLine, error)) &&
                      consumer_.Ack(task.delivery.tag, error);
    if (!sent) {
      Lost(error);
      return;
    }
    ++metrics_.deadLettered;
    Say((task.request.name.empty() ? std::string("a message") : task.request.name) +
        " given up: " + reason);
  }

  bool Reply(const Task& task, const std::string& requestId, bool ok, std::string_view body,
             std::string& error) {
    using quillet_host::worker::BooleanHeader;
    using quillet_host::worker::NumberHeader;
    using quillet_host::worker::TextHeader;
    MessageProperties reply;
    reply.correlationId = task.delivery.properties.correlationId.empty()
                              ? requestId
                              : task.delivery.properties.correlationId;
    reply.headers = {
        NumberHeader(quillet_host::worker::FORMAT_HEADER, quillet_host::worker::FORMAT_VERSION),
        TextHeader(quillet_host::worker::REQUEST_ID_HEADER, requestId),
        BooleanHeader(quillet_host::worker::OK_HEADER, ok),
        NumberHeader("quillet-worker-pid", ::getpid())};
    return publisher_.Publish(task.delivery.properties.replyTo, reply, body, error);
  }

  void WriteMetrics(bool now = false) {
    if (s_.metricsFile.empty() && !endpoint_)
      return;
    if (!now && Clock::now() < nextMetrics_)
      return;
    nextMetrics_ = Clock::now() + std::chrono::seconds(1);
    metrics_.busySlots = slots_.busy();
    const std::string text = quillet_host::worker::PrometheusText(metrics_);
    if (!s_.metricsFile.empty())
      quillet_host::worker::RewriteFile(s_.metricsFile, text);
    if (endpoint_)
      endpoint_->Publish(text, ready_);
  }

  const WorkerSettings& s_;
  quillet_host::convert::InterruptWatch& watch_;
  AmqpConnection consumer_;   // deliveries and their acknowledgements
  AmqpConnection publisher_;  // replies and dead letters, each confirmed
  WorkerMetrics metrics_;
  bool connected_ = false;
  bool everConnected_ = false;
  bool stopping_ = false;
  bool ready_ = false;
  std::unique_ptr<quillet_host::worker::MetricsEndpoint> endpoint_;
  Clock::time_point stopAt_{};
  Clock::time_point nextMetrics_{};
  std::uint64_t generation_ = 0;
  // Declared last: its threads end before the connections they report to go.
  quillet_host::worker::WorkerSlots slots_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const quillet_host::worker::ParsedWorkerLine parsed =
      quillet_host::worker::ParseWorkerLine(argc, argv);
  if (parsed.kind == quillet_host::worker::ParsedWorkerLine::Kind::Print) {
    std::fputs(parsed.text.c_str(), stdout);
    return 0;
  }
  if (parsed.kind == quillet_host::worker::ParsedWorkerLine::Kind::Error) {
    Say(parsed.text);
    std::fprintf(stderr, "Try 'quillet-worker --help' for more information.\n");
    return 2;
  }
  // The password is the worker's alone: the modules, and what they start, inherit the rest.
  ::unsetenv(quillet_host::worker::PASSWORD_VARIABLE);
  // The signals are blocked before any slot's thread starts, so that only this thread sees them.
  quillet_host::convert::InterruptWatch watch;
  Worker worker(parsed.settings, watch);
  if (!worker.Listen())
    return 1;
  worker.Run();
  return 0;
}
