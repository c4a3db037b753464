/*
 * Carries the worker's messages over rabbitmq-c's blocking calls, one channel per connection
 * object, converting between the library's structs and the program's own types. Open comes first;
 * a consuming object then declares queues, sets the prefetch, consumes, and settles what Next
 * hands out by its tag, while a publishing object turns on confirms and publishes. Outgoing
 * strings are lent to the library as views, and incoming ones are copied out before its buffers
 * are reused. Failures come back as a result plus a text in `error`; `broken_` tells Close to skip
 * the closing handshake.
 */
#include "worker_amqp.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

namespace quillet_host::worker {

namespace {

// Channel 0 is reserved by AMQP for the connection itself, so 1 is the first usable one.
constexpr amqp_channel_t kChannel = 1;
// Offered at login as the largest frame, 131072 bytes. It does not limit a message: the library
// splits longer bodies over several frames.
constexpr int kFrameMax = 128 * 1024;

// Splits whole seconds from the rest, because tv_usec must stay below a million: 1500 ms becomes 1
// s and 500000 us.
timeval TimeVal(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Lends the text without copying it, so it must outlive the library call that uses the result. The
// const_cast is there because amqp_bytes_t has no const form.
amqp_bytes_t Bytes(std::string_view text) {
  amqp_bytes_t bytes;
  bytes.len = text.size();
  bytes.bytes = const_cast<char*>(text.data());
  return bytes;
}

// Copies by length, so zero bytes inside a body survive and the result outlives the library's
// buffers.
std::string Text(amqp_bytes_t bytes) {
  return bytes.len == 0 ? std::string()
                        : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// The entries of a table, pointing into `headers`, which must outlive the table's use.
struct Table {
  explicit Table(const std::vector<Header>& headers) {
    for (const Header& h : headers) {
      amqp_table_entry_t entry{};
      entry.key = Bytes(h.key);
      switch (h.value.kind) {
        case HeaderValue::Kind::Text:
          entry.value.kind = AMQP_FIELD_KIND_UTF8;
          entry.value.value.bytes = Bytes(h.value.text);
          break;
        case HeaderValue::Kind::Number:
          // Numbers go out as signed 64-bit whatever their size; FromTable takes the narrower
          // kinds back as well.
          entry.value.kind = AMQP_FIELD_KIND_I64;
          entry.value.value.i64 = h.value.number;
          break;
        case HeaderValue::Kind::Boolean:
          entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
          entry.value.value.boolean = h.value.boolean ? 1 : 0;
          break;
      }
      entries.push_back(entry);
    }
    // Taken only after the loop, since push_back may move the entries to new storage.
    table.num_entries = static_cast<int>(entries.size());
    table.entries = entries.empty() ? nullptr : entries.data();
  }
  std::vector<amqp_table_entry_t> entries;
  amqp_table_t table{};
};

// Copies the entries in their order. A kind without a case is left out altogether, so Find later
// answers as if that header had not been sent.
std::vector<Header> FromTable(const amqp_table_t& table) {
  std::vector<Header> headers;
  for (int i = 0; i < table.num_entries; ++i) {
    const amqp_table_entry_t& e = table.entries[i];
    Header h;
    h.key = Text(e.key);
    const amqp_field_value_t& v = e.value;
    switch (v.kind) {
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES:
        // The kind is not set here: text headers rest on the default of HeaderValue's kind.
        h.value.text = Text(v.value.bytes);
        break;
      case AMQP_FIELD_KIND_BOOLEAN:
        h.value.kind = HeaderValue::Kind::Boolean;
        h.value.boolean = v.value.boolean != 0;
        break;
      case AMQP_FIELD_KIND_I8:
        h.value = {HeaderValue::Kind::Number, {}, v.value.i8, false};
        break;
      case AMQP_FIELD_KIND_U8:
        h.value = {HeaderValue::Kind::Number, {}, v.value.u8, false};
        break;
      case AMQP_FIELD_KIND_I16:
        h.value = {HeaderValue::Kind::Number, {}, v.value.i16, false};
        break;
      case AMQP_FIELD_KIND_U16:
        h.value = {HeaderValue::Kind::Number, {}, v.value.u16, false};
        break;
      case AMQP_FIELD_KIND_I32:
        h.value = {HeaderValue::Kind::Number, {}, v.value.i32, false};
        break;
      case AMQP_FIELD_KIND_U32:
        h.value = {HeaderValue::Kind::Number, {}, v.value.u32, false};
        break;
      case AMQP_FIELD_KIND_I64:
        h.value = {HeaderValue::Kind::Number, {}, v.value.i64, false};
        break;
      case AMQP_FIELD_KIND_U64:
        h.value = {HeaderValue::Kind::Number, {}, static_cast<std::int64_t>(v.value.u64), false};
        break;
      default:
        continue;  // a kind the fleet never sends (x-death's tables among them)
    }
    headers.push_back(std::move(h));
  }
  return headers;
}

// What a failed call's reply says.
std::string Describe(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "no reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // `decoded` is an untyped pointer, so the method id has to be checked before each cast.
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return "the broker closed the connection: " + Text(m->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return "the broker closed the channel: " + Text(m->reply_text);
      }
      return "the broker answered with an unexpected method";
  }
  return "unknown reply";
}

}  // namespace

// These three makers fill HeaderValue by position (kind, text, number, boolean), so they must
// change along with the order of its fields.
Header TextHeader(std::string key, std::string text) {
  return Header{std::move(key), HeaderValue{HeaderValue::Kind::Text, std::move(text), 0, false}};
}
Header NumberHeader(std::string key, std::int64_t number) {
  return Header{std::move(key), HeaderValue{HeaderValue::Kind::Number, {}, number, false}};
}
Header BooleanHeader(std::string key, bool value) {
  return Header{std::move(key), HeaderValue{HeaderValue::Kind::Boolean, {}, 0, value}};
}

// The first match wins when a key occurs twice. The pointer leads into `headers` and is good only
// until that vector changes.
const HeaderValue* MessageProperties::Find(std::string_view key) const {
  for (const Header& h : headers) {
    if (h.key == key)
      return &h.value;
  }
  return nullptr;
}

AmqpConnection::~AmqpConnection() {
  Close();
}

// Reads the outcome of the latest synchronous call on the connection, so it must follow that call
// with no other in between.
bool AmqpConnection::Check(const char* what, std::string& error) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL)
    return true;
  error = std::string(what) + ": " + Describe(reply);
  broken_ = true;
  return false;
}

// Starts by closing what was open, so the same object can be opened again after a loss. Each
// failure path closes too, leaving no half-open state.
bool AmqpConnection::Open(const Broker& broker, int heartbeatSeconds, std::string& error) {
  Close();
  state_ = amqp_new_connection();
  broken_ = true;  // until logged in, nothing is closed politely
  amqp_socket_t* socket = state_ ? amqp_tcp_socket_new(state_) : nullptr;
  if (socket == nullptr) {
    error = "cannot make a connection";
    Close();
    return false;
  }
  timeval timeout = TimeVal(std::chrono::seconds(10));
  const int rc = amqp_socket_open_noblock(socket, broker.host.c_str(), broker.port, &timeout);
  if (rc != AMQP_STATUS_OK) {
    error = "cannot connect to " + broker.Shown() + ": " + amqp_error_string2(rc);
    Close();
    return false;
  }
  // The same ten seconds then bound the wait for the answer to later synchronous calls, such as a
  // queue declaration.
  amqp_set_rpc_timeout(state_, &timeout);
  // A heartbeat of 0 turns heartbeats off, so a connection may sit idle between publishes. With
  // any other value the library handles them only inside its own calls, so the caller has to keep
  // calling Next.
  const amqp_rpc_reply_t login =
      amqp_login(state_, broker.vhost.c_str(), 0, kFrameMax, heartbeatSeconds,
                 AMQP_SASL_METHOD_PLAIN, broker.user.c_str(), broker.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    error = "cannot log in to " + broker.Shown() + ": " + Describe(login);
    Close();
    return false;
  }
  // Set before the channel is opened, because Check sets it again if that fails.
  broken_ = false;
  amqp_channel_open(state_, kChannel);
  if (!Check("cannot open a channel", error)) {
    Close();
    return false;
  }
  return true;
}

void AmqpConnection::Close() {
  if (state_ == nullptr)
    return;
  // On a broken connection the handshake could wait for an answer that never comes, so only the
  // local state is freed.
  if (!broken_) {
    amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(state_);
  state_ = nullptr;
  // Confirm mode and its numbering belong to the closed channel. With a count left at 7, the next
  // connection's first publish would wait for confirmation 8 while the broker sends 1.
  confirming_ = false;
  published_ = 0;
  consumerTag_.clear();
}

// Creates the queue if it is missing; the broker refuses one that exists with different
// properties. The name is read from the answer because an empty one lets the broker choose.
bool AmqpConnection::DeclareQueue(const QueueDeclaration& queue, std::string& declaredName,
                                  std::string& error, std::uint32_t* messages) {
  const Table arguments(queue.arguments);
  const amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(state_, kChannel, Bytes(queue.name), 0, queue.durable ? 1 : 0,
                         queue.exclusive ? 1 : 0, queue.autoDelete ? 1 : 0, arguments.table);
  if (ok == nullptr || !Check(("cannot declare the queue '" + queue.name + "'").c_str(), error))
    return false;
  declaredName = Text(ok->queue);
  if (messages != nullptr)
    *messages = ok->message_count;
  return true;
}

bool AmqpConnection::ConfirmPublishes(std::string& error) {
  amqp_confirm_select(state_, kChannel);
  if (!Check("cannot turn on publisher confirms", error))
    return false;
  // From here the broker numbers this channel's publishes from 1, and `published_` keeps the same
  // count.
  confirming_ = true;
  return true;
}

bool AmqpConnection::Publish(const std::string& queue, const MessageProperties& properties,
                             std::string_view body, std::string& error) {
  const Table headers(properties.headers);
  amqp_basic_properties_t p{};
  // The flags say which fields are sent; one filled in without its flag would not reach the
  // receiver.
  p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_HEADERS_FLAG;
  p.delivery_mode = 2;  // persistent
  p.headers = headers.table;
  if (!properties.replyTo.empty()) {
    p._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    p.reply_to = Bytes(properties.replyTo);
  }
  if (!properties.correlationId.empty()) {
    p._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    p.correlation_id = Bytes(properties.correlationId);
  }
  if (!properties.messageId.empty()) {
    p._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    p.message_id = Bytes(properties.messageId);
  }
  // The empty exchange is the default one, which routes by queue name, so the queue serves as the
  // routing key.
  const int rc =
      amqp_basic_publish(state_, kChannel, amqp_empty_bytes, Bytes(queue), 0, 0, &p, Bytes(body));
  if (rc != AMQP_STATUS_OK) {
    error = std::string("cannot publish: ") + amqp_error_string2(rc);
    broken_ = true;
    return false;
  }
  // Without confirms, success means only that the message was handed to the socket.
  if (!confirming_)
    return true;
  const std::uint64_t tag = ++published_;
  // Only confirmations come on a publishing channel; a close is the broker's refusal.
  for (;;) {
    amqp_frame_t frame;
    // The 30 seconds apply to each frame awaited, not to the whole publish.
    timeval timeout = TimeVal(std::chrono::seconds(30));
    const int wait = amqp_simple_wait_frame_noblock(state_, &frame, &timeout);
    if (wait != AMQP_STATUS_OK) {
      error = std::string("no confirmation of the publish: ") + amqp_error_string2(wait);
      broken_ = true;
      return false;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD)
      continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
        // A `multiple` acknowledgement covers every tag up to its own. Waiting for 3, both a plain
        // 3 and a multiple 5 end the wait, while a plain 2 is passed over.
        if (ack->delivery_tag == tag || (ack->multiple && ack->delivery_tag >= tag))
          return true;
        break;
      }
      // A nack concerns this message alone and the channel stays open, so `broken_` is left unset.
      case AMQP_BASIC_NACK_METHOD:
        error = "the broker refused the message";
        return false;
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD:
        error = "the broker closed the connection while publishing";
        broken_ = true;
        return false;
      default:
        break;
    }
  }
}

// Limits the deliveries not yet settled: with 4, the fifth waits until one is acknowledged or
// returned. Call it before Consume so that it applies to that consumer; 0 would mean no limit.
bool AmqpConnection::Prefetch(int count, std::string& error) {
  amqp_basic_qos(state_, kChannel, 0, static_cast<std::uint16_t>(count), 0);
  return Check("cannot set the prefetch", error);
}

// Acknowledgement stays manual, so the broker keeps each delivery until Ack or Reject, or returns
// it to the queue when the connection goes.
bool AmqpConnection::Consume(const std::string& queue, std::string& error) {
  const amqp_basic_consume_ok_t* ok = amqp_basic_consume(
      state_, kChannel, Bytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  if (ok == nullptr || !Check(("cannot consume from '" + queue + "'").c_str(), error))
    return false;
  consumerTag_ = Text(ok->consumer_tag);
  return true;
}

bool AmqpConnection::CancelConsumer(std::string& error) {
  if (consumerTag_.empty())
    return true;
  // No wait for the broker's answer: deliveries already on their way would come before it.
  amqp_basic_cancel_t cancel{};
  // `cancel` points into `consumerTag_`, so the tag may be cleared only after the send. Once
  // cleared, a second call does nothing.
  cancel.consumer_tag = Bytes(consumerTag_);
  cancel.nowait = 1;
  const int rc = amqp_send_method(state_, kChannel, AMQP_BASIC_CANCEL_METHOD, &cancel);
  consumerTag_.clear();
  if (rc != AMQP_STATUS_OK) {
    error = std::string("cannot cancel the consumer: ") + amqp_error_string2(rc);
    broken_ = true;
    return false;
  }
  return true;
}

AmqpConnection::Wait AmqpConnection::Next(Delivery& delivery, std::chrono::milliseconds timeout,
                                          std::string& error) {
  // Lets the library reuse the memory of earlier frames, which would otherwise grow with the
  // connection's life. Nothing handed out before points into it, as Text copies.
  amqp_maybe_release_buffers(state_);
  amqp_envelope_t envelope;
  timeval tv = TimeVal(timeout);
  const amqp_rpc_reply_t reply = amqp_consume_message(state_, &envelope, &tv, 0);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    delivery.tag = envelope.delivery_tag;
    delivery.redelivered = envelope.redelivered != 0;
    const amqp_basic_properties_t& p = envelope.message.properties;
    delivery.properties = {};
    // A property is present only when its flag is set; the others stay empty from the reset above.
    if (p._flags & AMQP_BASIC_REPLY_TO_FLAG)
      delivery.properties.replyTo = Text(p.reply_to);
    if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
      delivery.properties.correlationId = Text(p.correlation_id);
    if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG)
      delivery.properties.messageId = Text(p.message_id);
    if (p._flags & AMQP_BASIC_HEADERS_FLAG)
      delivery.properties.headers = FromTable(p.headers);
    delivery.body = Text(envelope.message.body);
    // The envelope owns the bytes copied above, so it goes last.
    amqp_destroy_envelope(&envelope);
    return Wait::Message;
  }
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
      reply.library_error == AMQP_STATUS_TIMEOUT)
    return Wait::Idle;
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
      reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
    // A frame that is not a delivery: a confirmation, the consumer's cancel, or a close.
    amqp_frame_t frame;
    // The frame is already queued in the library, hence no waiting. It has to be taken out, or the
    // next call would stop at it again.
    timeval none = TimeVal(std::chrono::milliseconds(0));
    const int rc = amqp_simple_wait_frame_noblock(state_, &frame, &none);
    if (rc == AMQP_STATUS_TIMEOUT)
      return Wait::Idle;
    if (rc != AMQP_STATUS_OK) {
      error = amqp_error_string2(rc);
      broken_ = true;
      return Wait::Lost;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD)
      return Wait::Idle;
    switch (frame.payload.method.id) {
      // Only the consumer has ended, so `broken_` stays unset and Close can still say goodbye
      // properly.
      case AMQP_BASIC_CANCEL_METHOD:
        error = "the broker cancelled the consumer (the queue was deleted?)";
        return Wait::Lost;
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD:
        error = "the broker closed the connection";
        broken_ = true;
        return Wait::Lost;
      default:
        return Wait::Idle;
    }
  }
  error = Describe(reply);
  broken_ = true;
  return Wait::Lost;
}

// Settles this one delivery and leaves the others pending. The broker sends no answer, so success
// means only that it was sent. A tag is valid only on the channel that delivered it.
bool AmqpConnection::Ack(std::uint64_t tag, std::string& error) {
  const int rc = amqp_basic_ack(state_, kChannel, tag, 0);
  if (rc == AMQP_STATUS_OK)
    return true;
  error = std::string("cannot acknowledge: ") + amqp_error_string2(rc);
  broken_ = true;
  return false;
}

// With `requeue` the message goes back to its queue; without it the broker dead-letters or drops
// it, as the queue is set up.
bool AmqpConnection::Reject(std::uint64_t tag, bool requeue, std::string& error) {
  const int rc = amqp_basic_reject(state_, kChannel, tag, requeue ? 1 : 0);
  if (rc == AMQP_STATUS_OK)
    return true;
  error = std::string("cannot return the message: ") + amqp_error_string2(rc);
  broken_ = true;
  return false;
}

}  // namespace quillet_host::worker
