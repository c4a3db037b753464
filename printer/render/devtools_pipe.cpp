/*
 * Sends JSON commands to the browser and sorts what comes back into answers and events. Both
 * public waits are loops around NextMessage, the one place that reads the pipe, so an event that
 * arrives while Call waits for its answer is still recorded for a later AwaitEvent. Bytes read
 * past one message stay in the shared buffer for the next. Nothing here locks, so one thread at a
 * time may use a connection.
 */
#include "devtools_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_reason.h"
#include "common/posix/file_io.h"

namespace quillet_printer::render {
namespace {

// The text of a JSON value that is a string; "" otherwise.
std::string_view StringMember(const rapidjson::Value& object, const char* name) {
  // FindMember may only be used on an object, and an error member can be any JSON value.
  if (!object.IsObject())
    return {};
  const auto found = object.FindMember(name);
  if (found == object.MemberEnd() || !found->value.IsString())
    return {};
  return {found->value.GetString(), found->value.GetStringLength()};
}

// Milliseconds from now until `deadline`, at least 0.
int MillisecondsUntil(DevToolsPipe::Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DevToolsPipe::Clock::now());
  // A negative timeout would make poll wait forever, so a passed deadline gives 0, which still
  // takes in bytes already waiting. The upper cap keeps the cast within an int.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

bool DevToolsPipe::Call(std::string_view method, std::string_view params, std::string_view session,
                        Clock::time_point deadline, rapidjson::Document& result,
                        std::string& error) {
  const int id = ++lastId_;
  // The parts are pasted in unescaped, so method, params and session must already be valid inside
  // JSON.
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                        "\",\"params\":" + std::string(params);
  if (!session.empty())
    message += ",\"sessionId\":\"" + std::string(session) + "\"";
  message += "}";
  message.push_back('\0');
  if (!quillet_common::posix::WriteAll(to_.get(), message)) {
    error = quillet_common::SystemError("cannot send " + std::string(method) + " to the browser");
    return false;
  }
  for (;;) {
    rapidjson::Document answer;
    if (!NextMessage(deadline, answer, error))
      return false;
    const auto found = answer.FindMember("id");
    // Skips events, which NextMessage has already recorded, and late answers to earlier commands
    // that ran out of time.
    if (found == answer.MemberEnd() || !found->value.IsInt() || found->value.GetInt() != id)
      continue;
    if (const auto failed = answer.FindMember("error"); failed != answer.MemberEnd()) {
      const std::string_view said = StringMember(failed->value, "message");
      error = std::string(method) +
              " failed: " + (said.empty() ? std::string("no reason given") : std::string(said));
      return false;
    }
    const auto answered = answer.FindMember("result");
    if (answered == answer.MemberEnd() || !answered->value.IsObject()) {
      error = std::string(method) + " gave no result";
      return false;
    }
    result.SetObject();
    // A deep copy into the caller's own allocator, since `answer` and its memory end with this
    // pass of the loop.
    result.CopyFrom(answered->value, result.GetAllocator());
    return true;
  }
}

bool DevToolsPipe::AwaitEvent(std::string_view method, std::string_view session,
                              Clock::time_point deadline, std::string& error) {
  const std::string key = std::string(session) + " " + std::string(method);
  // Events are never removed, so a second wait for the same event and session returns at once.
  while (!events_.contains(key)) {
    rapidjson::Document message;
    if (!NextMessage(deadline, message, error))
      return false;
  }
  return true;
}

bool DevToolsPipe::NextMessage(Clock::time_point deadline, rapidjson::Document& message,
                               std::string& error) {
  for (;;) {
    // Only new bytes are searched: with 100 bytes held and no NUL, the next search starts at 100.
    const std::size_t end = pending_.find('\0', scanned_);
    scanned_ = pending_.size();
    if (end != std::string::npos) {
      // The bytes left over may already hold another whole message, so they are searched from the
      // start.
      scanned_ = 0;
      message.Parse(pending_.data(), end);
      pending_.erase(0, end + 1);
      if (message.HasParseError() || !message.IsObject()) {
        error = "the browser sent a message that is not a JSON object";
        return false;
      }
      if (const std::string_view event = StringMember(message, "method"); !event.empty())
        events_.insert(std::string(StringMember(message, "sessionId")) + " " + std::string(event));
      return true;
    }
    if (pending_.size() > MESSAGE_LIMIT) {
      error =
          "the browser sent a message of more than " + std::to_string(MESSAGE_LIMIT >> 20) + " MiB";
      return false;
    }
    pollfd watched{from_.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, MillisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0) {
      error = "the time is up";
      return false;
    }
    char buffer[65536];
    // A failed poll takes the same error path as a failed read, with its errno intact.
    const ssize_t n = ready < 0 ? -1 : ::read(from_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      error = n == 0 ? std::string("the browser ended")
                     : quillet_common::SystemError("cannot read from the browser");
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quillet_printer::render
