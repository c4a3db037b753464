#include "progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace quillet_host::convert {

using quillet_host::Progress;
using quillet_host::Status;

namespace {

std::string Pages(long long count) {
  return std::to_string(count) + (count == 1 ? " page" : " pages");
}

// A duration as a person reads it: "4 s", "2 min 05 s".
std::string Duration(std::chrono::steady_clock::duration taken) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(taken).count();
  if (seconds < 60)
    return std::to_string(seconds) + " s";
  const auto rest = seconds % 60;
  return std::to_string(seconds / 60) + " min " + (rest < 10 ? "0" : "") + std::to_string(rest) +
         " s";
}

// The width of the terminal on standard error; a line longer than that would wrap, and the
// next redraw would leave the wrapped part behind.
std::size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    return size.ws_col - 1;
  return 79;
}

// `line` cut to `width` bytes, never inside a UTF-8 sequence.
std::string Clip(std::string line, std::size_t width) {
  if (line.size() <= width)
    return line;
  std::size_t end = width;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
    --end;
  line.resize(end);
  return line;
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
    : mode_(mode), names_(std::move(names)), entries_(names_.size()) {
  if (mode_ == Mode::Terminal)
    clock_ = std::thread([this] { RedrawWhileRunning(); });
}

ProgressDisplay::~ProgressDisplay() {
  Close();
}

void ProgressDisplay::RedrawWhileRunning() {
  // The times are shown in whole seconds, counted from each document's start: looking a few
  // times a second shows each new second soon after it begins, and writes only when it has
  // (or when the line is not there).
  constexpr auto kLook = std::chrono::milliseconds(200);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, kLook, [this] { return closed_; })) {
    bool anyRunning = false;
    for (const Entry& e : entries_)
      anyRunning = anyRunning || (e.running && !e.finished);
    // A line a note has cleared comes back too.
    if (anyRunning && (!lineShown_ || Clip(StatusLine(), TerminalWidth()) != shownText_))
      Redraw();
  }
}

std::string ProgressDisplay::StatusLine() const {
  const Clock::time_point now = Clock::now();
  // One document: what it is doing, its pages so far and its time.
  const auto describe = [&](std::size_t i) {
    const Entry& e = entries_[i];
    const Progress& p = e.progress;
    std::string text = names_[i] + ": ";
    if (p.status == Status::Info || (p.pagesPrinted > 0 && p.status == Status::ReadyToPrint))
      text += Pages(p.pagesPrinted);
    else
      text += StatusWords(p.status);
    return text + ", " + Duration(now - e.started);
  };
  if (entries_.size() == 1)
    return describe(0);
  std::size_t done = 0;
  std::vector<std::size_t> running;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    done += entries_[i].finished ? 1 : 0;
    if (entries_[i].running && !entries_[i].finished)
      running.push_back(i);
  }
  std::string line = std::to_string(done) + "/" + std::to_string(entries_.size()) + " done, " +
                     std::to_string(running.size()) + " running, " + Duration(now - start_);
  // Documents take turns in input order, so the time per document so far stands for the rest.
  if (done > 0 && done < entries_.size()) {
    const auto left = (now - start_) / done * (entries_.size() - done);
    line += ", about " + Duration(left) + " left";
  }
  for (std::size_t i : running)
    line += "; " + describe(i);
  return line;
}

void ProgressDisplay::ClearLine() {
  // The check keeps escape codes out of the output in modes that draw no status line.
  if (lineShown_) {
    std::fputs("\r\033[K", stderr);
    lineShown_ = false;
  }
}

void ProgressDisplay::Redraw() {
  shownText_ = Clip(StatusLine(), TerminalWidth());
  std::fputs("\r\033[K", stderr);
  std::fputs(shownText_.c_str(), stderr);
  std::fflush(stderr);
  lineShown_ = true;
}

void ProgressDisplay::Update(std::size_t index, const Progress& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_.at(index);
  const Progress before = entry.progress;
  entry.progress = progress;
  if (!entry.running)
    entry.started = Clock::now();
  entry.running = true;
  switch (mode_) {
    case Mode::Terminal:
      Redraw();
      break;
    case Mode::Lines:  // one line per document, when it ends
      break;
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
  // Set before any redraw, so that the status line counts this document as done.
  entries_.at(index).finished = true;
  ClearLine();
  const std::string& name = names_[index];
  if (mode_ == Mode::Verbose) {
    for (const std::string& line : console)
      std::fprintf(stderr, "%s: module: %s\n", name.c_str(), line.c_str());
  }
  // The module's warnings and, after a failure, its errors, each with the tool's hint.
  for (const ShownLine& s : shown) {
    // In verbose mode the console lines are already out, so only the hints are added here.
    if (mode_ != Mode::Verbose)
      std::fprintf(stderr, "%s: %s\n", name.c_str(), s.line.c_str());
    if (!s.hint.empty())
      std::fprintf(stderr, "%s: hint: %s\n", name.c_str(), s.hint.c_str());
  }
  // A failure is printed even in quiet mode; a success is not.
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    if (mode_ == Mode::Terminal)
      ClearLine();
  }
  wake_.notify_all();
  if (clock_.joinable())
    clock_.join();
}

}  // namespace quillet_host::convert
