// ProgressDisplay: what quillet-convert shows while its conversions run. On a terminal, one
// status line redrawn in place; otherwise plain lines. Safe to call from several threads.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/host.h"

namespace quillet_convert {

class ProgressDisplay {
 public:
  enum class Mode { Terminal, Lines, Quiet };

  // `names` are the documents' display names, in order.
  ProgressDisplay(Mode mode, std::vector<std::string> names);

  // A conversion's record changed.
  void Update(std::size_t index, const quillet::host::Progress& progress);

  // A conversion ended; `ok` after the output checks, `message` its final word.
  void Finished(std::size_t index, bool ok, const std::string& message);

  // Clears the status line, if one is shown.
  void Close();

 private:
  struct Entry {
    quillet::host::Progress progress;
    bool running = false;
    bool finished = false;
  };
  // The status line's text.
  std::string StatusLine() const;
  // Redraws the status line (terminal mode).
  void Redraw();
  void ClearLine();

  Mode mode_;
  std::vector<std::string> names_;
  std::vector<Entry> entries_;
  std::mutex mutex_;
  bool lineShown_ = false;
};

}  // namespace quillet_convert
