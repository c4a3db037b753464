#include "progress_display.h"

namespace quillet_host::convert {

using quillet_host::Progress;
using quillet_host::Status;

namespace {

std::string Pages(int count) {
  return std::to_string(count) + (count == 1 ? " page" : " pages");
}

}  // namespace

std::string StatusWords(Status status) {
  switch (status) {
    case Status::None:
      return "starting";
    case Status::Info:
      return "printing";
    case Status::ReadyToPrint:
      return "ready to print";
    case Status::Done:
      return "done";
    case Status::Error:
      return "the module reported an error";
    case Status::Cancelled:
      return "cancelled";
    case Status::InactivityTimeout:
      return "no print job came in time";
  }
  return "in an unknown state";
}

ProgressDisplay::ProgressDisplay(Mode mode, std::vector<std::string> names)
    : mode_(mode), names_(std::move(names)), entries_(names_.size()) {}

std::string ProgressDisplay::StatusLine() const {
  if (entries_.size() == 1) {
    const Progress& p = entries_[0].progress;
    const std::string line = names_[0] + ": ";
    if (p.status == Status::Info)
      return line + "printing, " + Pages(p.pagesPrinted);
    return line + StatusWords(p.status);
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
    std::fputs("\r\033[K", stderr);
    lineShown_ = false;
  }
}

void ProgressDisplay::Redraw() {
  std::fputs("\r\033[K", stderr);
  std::fputs(StatusLine().c_str(), stderr);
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
    case Mode::Verbose:
      if (progress.status == Status::Info) {
        if (progress.pagesPrinted != before.pagesPrinted) {
          std::fprintf(stderr, "%s: %s printed (job %d)\n", names_[index].c_str(),
                       Pages(progress.pagesPrinted).c_str(), progress.jobId);
        }
      } else if (progress.status != before.status) {
        std::fprintf(stderr, "%s: %s\n", names_[index].c_str(),
                     StatusWords(progress.status).c_str());
      }
      break;
    case Mode::Quiet:
      break;
  }
}

void ProgressDisplay::Note(std::size_t index, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ == Mode::Quiet)
    return;
  ClearLine();
  std::fprintf(stderr, "%s: %s\n", names_.at(index).c_str(), text.c_str());
}

void ProgressDisplay::Finished(std::size_t index, bool ok, const std::string& message,
                               const std::vector<ShownLine>& shown,
                               const std::vector<std::string>& console) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.at(index).finished = true;
  ClearLine();
  const std::string& name = names_[index];
  if (mode_ == Mode::Verbose) {
    for (const std::string& line : console)
      std::fprintf(stderr, "%s: module: %s\n", name.c_str(), line.c_str());
  }
  // The module's warnings and, after a failure, its errors, each with the tool's hint.
  for (const ShownLine& s : shown) {
    if (mode_ != Mode::Verbose)
      std::fprintf(stderr, "%s: %s\n", name.c_str(), s.line.c_str());
    if (!s.hint.empty())
      std::fprintf(stderr, "%s: hint: %s\n", name.c_str(), s.hint.c_str());
  }
  if (!ok)
    std::fprintf(stderr, "quillet-convert: %s: %s\n", name.c_str(), message.c_str());
  else if (mode_ != Mode::Quiet)
    std::fprintf(stderr, "%s: %s\n", name.c_str(), message.c_str());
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
  if (mode_ == Mode::Terminal)
    ClearLine();
}

}  // namespace quillet_host::convert
