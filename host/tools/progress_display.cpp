#include "progress_display.h"

namespace quillet_convert {

using quillet::host::Progress;
using quillet::host::Status;

ProgressDisplay::ProgressDisplay(Mode mode, std::vector<std::string> names)
    : mode_(mode), names_(std::move(names)), entries_(names_.size()) {}

std::string ProgressDisplay::StatusLine() const {
  if (entries_.size() == 1) {
    const Progress& p = entries_[0].progress;
    std::string line = names_[0] + ": ";
    if (p.status == Status::None)
      return line + "starting";
    if (p.status == Status::ReadyToPrint)
      return line + "ready to print";
    return line + "printing, " + std::to_string(p.pagesPrinted) +
           (p.pagesPrinted == 1 ? " page" : " pages");
  }
  std::size_t done = 0, running = 0;
  long long pages = 0;
  for (const Entry& e : entries_) {
    done += e.finished ? 1 : 0;
    running += e.running && !e.finished ? 1 : 0;
    pages += e.progress.pagesPrinted;
  }
  return std::to_string(done) + "/" + std::to_string(entries_.size()) + " done, " +
         std::to_string(running) + " running, " + std::to_string(pages) +
         (pages == 1 ? " page printed" : " pages printed");
}

void ProgressDisplay::ClearLine() {
  if (lineShown_) {
    std::fputs("\r\033[K", stdout);
    lineShown_ = false;
  }
}

void ProgressDisplay::Redraw() {
  std::fputs("\r\033[K", stdout);
  std::fputs(StatusLine().c_str(), stdout);
  std::fflush(stdout);
  lineShown_ = true;
}

void ProgressDisplay::Update(std::size_t index, const Progress& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_.at(index);
  const Progress before = entry.progress;
  entry.progress = progress;
  entry.running = true;
  switch (mode_) {
    case Mode::Terminal:
      Redraw();
      break;
    case Mode::Lines:
      if (progress.status == Status::Info) {
        if (progress.pagesPrinted != before.pagesPrinted) {
          std::printf("%s: %d %s printed (job %d)\n", names_[index].c_str(), progress.pagesPrinted,
                      progress.pagesPrinted == 1 ? "page" : "pages", progress.jobId);
        }
      } else if (progress.status != before.status) {
        std::printf("%s: %s\n", names_[index].c_str(),
                    std::string(quillet::host::StatusName(progress.status)).c_str());
      }
      std::fflush(stdout);
      break;
    case Mode::Quiet:
      break;
  }
}

void ProgressDisplay::Finished(std::size_t index, bool ok, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.at(index).finished = true;
  if (mode_ == Mode::Quiet)
    return;
  ClearLine();
  // Successes are the tool's output; failures are diagnostics.
  if (ok) {
    std::printf("%s: %s\n", names_[index].c_str(), message.c_str());
    std::fflush(stdout);
  } else {
    std::fflush(stdout);
    std::fprintf(stderr, "quillet-convert: %s: %s\n", names_[index].c_str(), message.c_str());
  }
  if (mode_ == Mode::Terminal) {
    bool anyRunning = false;
    for (const Entry& e : entries_)
      anyRunning = anyRunning || (e.running && !e.finished);
    if (anyRunning)
      Redraw();
  }
}

void ProgressDisplay::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ == Mode::Terminal) {
    ClearLine();
    std::fflush(stdout);
  }
}

}  // namespace quillet_convert
