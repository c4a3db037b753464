// One connection to a browser's DevTools protocol over a pair of pipes: each message is one JSON
// object ending in a NUL byte. Commands carry an id that their answer repeats; everything else
// that comes is an event, which is kept by name until asked for.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "common/posix/unique_fd.h"

namespace quillet_printer::render {

class DevToolsPipe {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest message taken in (a PDF comes back in one, as base64).
  static constexpr std::size_t MESSAGE_LIMIT = std::size_t{512} << 20;

  // `toBrowser` is written, `fromBrowser` read.
  DevToolsPipe(quillet_common::posix::UniqueFd toBrowser,
               quillet_common::posix::UniqueFd fromBrowser)
      : to_(std::move(toBrowser)), from_(std::move(fromBrowser)) {}

  // Sends the command `method` with `params` (a JSON object's text) to the session (the browser
  // itself when "") and waits until `deadline` for its answer, whose "result" goes into
  // `result`. False with `error` when the answer is an error, the browser went away, a message
  // was not JSON or the time is up.
  bool Call(std::string_view method, std::string_view params, std::string_view session,
            Clock::time_point deadline, rapidjson::Document& result, std::string& error);

  // Waits until `deadline` for the event `method` of the session; true once it has come (also
  // before this call).
  bool AwaitEvent(std::string_view method, std::string_view session, Clock::time_point deadline,
                  std::string& error);

 private:
  // Reads what comes until one whole message is there (or `deadline`), and takes it.
  bool NextMessage(Clock::time_point deadline, rapidjson::Document& message, std::string& error);

  quillet_common::posix::UniqueFd to_;
  quillet_common::posix::UniqueFd from_;
  std::string pending_;           // what has been read beyond the last message taken
  std::size_t scanned_ = 0;       // how much of it holds no NUL byte
  std::set<std::string> events_;  // "session method" of each event that came
  int lastId_ = 0;
};

}  // namespace quillet_printer::render
