// quillet-convert: converts documents to PDF, each through its own module process.
//
// Exit status: 0 when every PDF was produced, 1 when a conversion failed, 2 for bad input
// (nothing is started then), 128 + N when signal N interrupted the run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "convert_options.h"
#include "json_report.h"
#include "progress_display.h"
#include "quillet/host.h"

namespace {

using quillet_convert::ConvertPlan;
using quillet_convert::Document;
using quillet_convert::DocumentResult;
using quillet_convert::ProgressDisplay;

// What an output file looked like before the run, to tell a fresh PDF from a stale one.
struct FileState {
  bool exists = false;
  ino_t inode = 0;
  timespec modified{};
  off_t size = 0;
};

FileState StateOf(const std::string& path) {
  FileState state;
  struct stat info {};
  if (!path.empty() && ::stat(path.c_str(), &info) == 0) {
    state.exists = true;
    state.inode = info.st_ino;
    state.modified = info.st_mtim;
    state.size = info.st_size;
  }
  return state;
}

bool Changed(const FileState& before, const FileState& after) {
  return !before.exists ||
         (after.exists && (before.inode != after.inode || before.size != after.size ||
                           before.modified.tv_sec != after.modified.tv_sec ||
                           before.modified.tv_nsec != after.modified.tv_nsec));
}

// Whether the file begins as a PDF does.
bool StartsAsPdf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[5] = {};
  return file.read(head, sizeof head) && std::memcmp(head, "%PDF-", 5) == 0;
}

// The document's name as shown in progress and messages.
std::string DisplayName(const Document& d) {
  if (d.input.empty())
    return "(external jobs)";
  return std::filesystem::path(d.input).filename().string();
}

// Runs one document and judges its output.
DocumentResult ConvertOne(const ConvertPlan& plan, std::size_t index, ProgressDisplay& display,
                          std::stop_token stop) {
  const Document& doc = plan.documents[index];
  quillet::host::ConversionRequest request = plan.settings;
  request.inputFile = doc.input;
  request.outputFile = doc.output;
  quillet::host::RunOptions options;
  options.modulePath = plan.modulePath;
  options.onProgress = [&display, index](const quillet::host::Progress& p) {
    display.Update(index, p);
  };

  DocumentResult result;
  result.input = doc.input;
  result.output = doc.output;
  const FileState before = StateOf(doc.output);
  result.conversion = quillet::host::Convert(request, options, stop);
  result.ok = result.conversion.ok();
  result.message = result.conversion.message;
  const FileState after = StateOf(doc.output);
  if (result.ok && !request.outputInMemory) {
    if (!after.exists || !Changed(before, after)) {
      result.ok = false;
      result.message += ", but no PDF was written to '" + doc.output + "'";
    } else if (!StartsAsPdf(doc.output)) {
      result.ok = false;
      result.message += ", but '" + doc.output + "' is not a PDF";
    }
  }
  // A file this run began and did not finish is no result: it goes.
  if (!result.ok && !before.exists && after.exists && !doc.output.empty())
    std::filesystem::remove(doc.output);
  if (result.ok && !doc.output.empty())
    result.message += " -> " + doc.output;
  display.Finished(index, result.ok, result.message);
  return result;
}

// Turns SIGINT, SIGTERM and SIGHUP into a cancellation of every conversion. The signals are
// blocked in every thread and taken here, so that the regions are always cleaned up.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::stop_source& stop) : stop_(stop) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { Watch(); });
  }
  ~InterruptWatch() {
    done_ = true;
    thread_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  int signal() const { return signal_; }

 private:
  void Watch() {
    const timespec tick{0, 50 * 1000 * 1000};
    while (!done_) {
      const int sig = sigtimedwait(&signals_, nullptr, &tick);
      if (sig > 0 && signal_ == 0) {
        signal_ = sig;
        stop_.request_stop();
      }
    }
  }

  std::stop_source& stop_;
  sigset_t signals_{};
  std::atomic<bool> done_{false};
  std::atomic<int> signal_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a closed pipe) must not end us before the regions are removed.
  std::signal(SIGPIPE, SIG_IGN);
  quillet_convert::ParsedCommandLine parsed = quillet_convert::ParseCommandLine(argc, argv);
  if (parsed.kind == quillet_convert::ParsedCommandLine::Kind::Print) {
    std::fputs(parsed.text.c_str(), stdout);
    return 0;
  }
  if (parsed.kind == quillet_convert::ParsedCommandLine::Kind::Error) {
    std::fprintf(stderr, "quillet-convert: %s\n", parsed.text.c_str());
    return 2;
  }
  const ConvertPlan& plan = parsed.plan;

  std::vector<std::string> names;
  for (const Document& d : plan.documents)
    names.push_back(DisplayName(d));
  const ProgressDisplay::Mode mode = plan.json          ? ProgressDisplay::Mode::Quiet
                                     : ::isatty(1) == 1 ? ProgressDisplay::Mode::Terminal
                                                        : ProgressDisplay::Mode::Lines;
  ProgressDisplay display(mode, names);

  std::stop_source stop;
  std::vector<DocumentResult> results(plan.documents.size());
  int interrupted = 0;
  {
    InterruptWatch watch(stop);
    std::atomic<std::size_t> next{0};
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(plan.jobs), plan.documents.size());
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < plan.documents.size(); i = next++)
          results[i] = ConvertOne(plan, i, display, stop.get_token());
      });
    }
    for (std::thread& t : pool)
      t.join();
    interrupted = watch.signal();
  }
  display.Close();

  if (plan.json)
    std::fputs(quillet_convert::JsonReport(results).c_str(), stdout);
  std::fflush(stdout);
  if (interrupted != 0)
    return 128 + interrupted;
  for (const DocumentResult& r : results) {
    if (!r.ok)
      return 1;
  }
  return 0;
}
