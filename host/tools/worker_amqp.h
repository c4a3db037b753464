// AmqpConnection: one connection to the broker with one channel, over rabbitmq-c, as the fleet
// uses it: queues declared, messages published and confirmed, deliveries consumed and settled.
// Every call returns whether it worked; after a failure the connection is to be closed and
// opened again (the broker closes a channel on any error).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker_options.h"

struct amqp_connection_state_t_;

namespace quillet_host::worker {

// A header table entry: a text, a number or a boolean.
struct HeaderValue {
  enum class Kind { Text, Number, Boolean } kind = Kind::Text;
  std::string text;
  std::int64_t number = 0;
  bool boolean = false;
};

struct Header {
  std::string key;
  HeaderValue value;
};

Header TextHeader(std::string key, std::string text);
Header NumberHeader(std::string key, std::int64_t number);
Header BooleanHeader(std::string key, bool value);

// What a message carries besides its body.
struct MessageProperties {
  std::string replyTo;
  std::string correlationId;
  std::string messageId;
  std::vector<Header> headers;

  const HeaderValue* Find(std::string_view key) const;
};

struct Delivery {
  std::uint64_t tag = 0;
  bool redelivered = false;
  MessageProperties properties;
  std::string body;
};

// A queue's declaration: durable, and its "x-..." arguments.
struct QueueDeclaration {
  std::string name;
  bool durable = true;
  bool exclusive = false;
  bool autoDelete = false;
  std::vector<Header> arguments;
};

class AmqpConnection {
 public:
  AmqpConnection() = default;
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // Connects, logs in and opens channel 1; `heartbeatSeconds` 0 for none.
  bool Open(const Broker& broker, int heartbeatSeconds, std::string& error);
  void Close();
  bool open() const { return state_ != nullptr; }

  // Declares the queue (the broker's name for it when `name` is empty); its message count in
  // `messages` when given.
  bool DeclareQueue(const QueueDeclaration& queue, std::string& declaredName, std::string& error,
                    std::uint32_t* messages = nullptr);
  // Turns on publisher confirms: each Publish then waits for the broker's confirmation.
  bool ConfirmPublishes(std::string& error);
  // A persistent message to the default exchange, routed to `queue`.
  bool Publish(const std::string& queue, const MessageProperties& properties, std::string_view body,
               std::string& error);

  bool Prefetch(int count, std::string& error);
  bool Consume(const std::string& queue, std::string& error);
  bool CancelConsumer(std::string& error);

  enum class Wait { Message, Idle, Lost };
  // Waits up to `timeout` for a delivery.
  Wait Next(Delivery& delivery, std::chrono::milliseconds timeout, std::string& error);

  bool Ack(std::uint64_t tag, std::string& error);
  bool Reject(std::uint64_t tag, bool requeue, std::string& error);

 private:
  bool Check(const char* what, std::string& error);

  amqp_connection_state_t_* state_ = nullptr;
  bool broken_ = false;  // no polite close: the connection is gone or refused
  bool confirming_ = false;
  std::uint64_t published_ = 0;
  std::string consumerTag_;
};

}  // namespace quillet_host::worker
