// ProgressDisplay: what quillet-convert tells on standard error while its conversions run. On a
// terminal, one status line redrawn in place (the document, its pages so far and the time it has
// taken; for several documents how many are done and running of all, and an estimate of the time
// left), cleared at the end; otherwise one line per document when it ends; verbose, every step;
// quiet, only warnings and errors. Standard output is left to the PDF (-o -) and the JSON result.
// On a terminal the line's times move on by themselves: a thread of the display's own redraws
// it when its text changes, so a long document with no news still shows its seconds passing.
// Safe to call from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_hints.h"
#include "quillet/host.h"

namespace quillet_host::convert {

// A status in plain words ("ready to print", "done", ...).
std::string StatusWords(quillet_host::Status status);

class ProgressDisplay {
 public:
  enum class Mode { Terminal, Lines, Verbose, Quiet };

  // `names` are the documents' display names, in order.
  ProgressDisplay(Mode mode, std::vector<std::string> names);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // A conversion's record changed.
  void Update(std::size_t index, const quillet_host::Progress& progress);

  // A note about one document that is not its result (shown unless quiet).
  void Note(std::size_t index, const std::string& text);

  // A conversion ended; `ok` after the output checks, `message` its final word, `shown` the
  // module's lines to show with their hints, `console` all of its lines (shown when verbose).
  void Finished(std::size_t index, bool ok, const std::string& message,
                const std::vector<ShownLine>& shown, const std::vector<std::string>& console);

  // Stops the redraws and clears the status line, if one is shown.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    quillet_host::Progress progress;
    bool running = false;
    bool finished = false;
    Clock::time_point started;
  };
  // The status line's text.
  std::string StatusLine() const;
  // Redraws the status line (terminal mode).
  void Redraw();
  void ClearLine();
  // The clock thread's loop: redraws a shown line whose text has changed with the time alone.
  void RedrawWhileRunning();

  Mode mode_;
  std::vector<std::string> names_;
  std::vector<Entry> entries_;
  Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
  bool lineShown_ = false;
  std::string shownText_;  // what the line shows now
  std::condition_variable wake_;
  bool closed_ = false;
  std::thread clock_;  // last: started when everything above is ready
};

}  // namespace quillet_host::convert
