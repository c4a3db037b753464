/*
 * Turns one request into a PDF by way of two files in a scratch folder that lives only as long as
 * the call. ConvertRequest writes the document there, runs the conversion while a timer thread may
 * stop it, reads the output back and checks it, then fills in the PDF, a message and a JSON line.
 * A step that fails leaves its reason in the message, and the PDF is handed over only when the
 * whole path succeeded.
 */
#include "worker_convert.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "convert_options.h"
#include "json_report.h"

namespace quillet_host::worker {

namespace {

// A private folder (mode 0700) under the temporary folder, removed with what is in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillet-worker-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string. On
    // failure the path stays empty, which ConvertRequest tests before writing and the destructor
    // tests before deleting.
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
  }
  ~ScratchFolder() {
    // With an error_code, a failed removal is dropped instead of thrown out of the destructor.
    std::error_code ignored;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// O_EXCL makes the call fail if the name already exists, so no existing file is overwritten. An
// empty document skips the loop and leaves an empty file, which counts as success.
bool WriteNewFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    // write may take fewer bytes than offered: if it takes 4096 of 10000, the next round offers
    // the remaining 5904.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ok = n > 0;
    if (ok)
      bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The descriptor is closed even after a failed write, and an error that shows up only at closing
  // fails the call too.
  return ::close(fd) == 0 && ok;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Only the last extension is replaced: "a.tar.gz" gives "a.tar.pdf", and "notes" gives
// "notes.pdf".
std::string OutputName(const std::string& name) {
  return std::filesystem::path(name).replace_extension(".pdf").filename().string();
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

quillet_host::PrintingMethod MethodFor(const Request& request) {
  switch (request.method) {
    case Method::Batch:
      return quillet_host::PrintingMethod::BatchConvert;
    case Method::Launch:
      return quillet_host::PrintingMethod::LaunchProcessToPrint;
    case Method::Auto:
      break;
  }
  return quillet_host::convert::MethodForType(request.name);
}

// Runs the conversion, stopped by `stop` or once `limit` has passed (when it is not zero);
// whether the limit ended it.
bool RunWithLimit(quillet_host::Conversion& conversion, quillet_host::ConversionResult& result,
                  double limitSeconds, std::stop_token stop) {
  // The conversion watches this source alone, which both the caller's stop and the timer can
  // trigger. The timer can thus end this run without touching the caller's own source.
  std::stop_source end;
  std::stop_callback forward(stop, [&end] { end.request_stop(); });
  bool reached = false;
  std::jthread timer;
  if (limitSeconds > 0) {
    timer = std::jthread([&end, &reached, limitSeconds](std::stop_token over) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate is constantly false, so a spurious wake-up does not end the wait; the
      // elapsed time or a stop request to this thread does.
      wake.wait_for(lock, over, std::chrono::duration<double>(limitSeconds), [] { return false; });
      if (!over.stop_requested()) {
        reached = true;
        end.request_stop();
      }
    });
  }
  result = conversion.Run(end.get_token());
  // The stop request wakes the timer early, so a 2 s run under a 60 s limit does not wait out the
  // other 58. `reached` is a plain bool written by that thread, so it may be read only after the
  // join.
  if (timer.joinable()) {
    timer.request_stop();
    timer.join();
  }
  return reached;
}

}  // namespace

Converted ConvertRequest(const Request& request, const WorkerSettings& settings,
                         std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  Converted converted;
  quillet_host::convert::DocumentResult result;
  result.input = request.name;
  result.output = OutputName(request.name);

  ScratchFolder folder;
  const std::string input = folder.path() + "/" + request.name;
  // The suffix keeps the two files apart when the document is itself a PDF: "a.pdf" is read and
  // "a.pdf.part" is written. The report still names "a.pdf".
  const std::string output = folder.path() + "/" + result.output + ".part";
  if (folder.path().empty()) {
    result.message = std::string("cannot make a private folder: ") + std::strerror(errno);
  } else if (!WriteNewFile(input, request.document)) {
    result.message = "cannot write the document to '" + input + "': " + std::strerror(errno);
  } else {
    quillet_host::ConversionRequest r;
    r.inputFile = input;
    r.outputFile = output;
    r.printerName = settings.printerName;
    r.method = MethodFor(request);
    r.pageWidthMmBy10 = request.pageWidthMmBy10;
    r.pageHeightMmBy10 = request.pageHeightMmBy10;
    r.marginHorizontalMmBy10 = request.marginHorizontalMmBy10;
    r.marginVerticalMmBy10 = request.marginVerticalMmBy10;
    quillet_host::RunOptions options;
    options.modulePath = settings.modulePath;
    quillet_host::Conversion conversion(r, options);
    if (RunWithLimit(conversion, result.conversion, settings.timeoutSeconds, stop)) {
      result.conversion.outcome = quillet_host::Outcome::Cancelled;
      result.conversion.message = "timed out after " + Seconds(settings.timeoutSeconds) +
                                  " s (--timeout); " + result.conversion.message;
    }
    result.ok = result.conversion.ok();
    result.message = result.conversion.message;
    if (result.ok) {
      // A conversion that reports success is believed only once its output has been read, is not
      // empty and starts with the PDF signature; a file shorter than five bytes fails that
      // comparison too.
      if (!ReadWholeFile(output, converted.pdf) || converted.pdf.empty()) {
        result.ok = false;
        result.message += ", but no PDF was written";
      } else if (converted.pdf.compare(0, 5, "%PDF-") != 0) {
        result.ok = false;
        result.message += ", but what was written is not a PDF";
      }
    }
  }
  if (!result.ok)
    converted.pdf.clear();
  converted.ok = result.ok;
  converted.message = result.message;
  converted.pages = result.conversion.last.pagesPrinted;
  converted.json = quillet_host::convert::JsonReport({result});
  converted.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return converted;
}

}  // namespace quillet_host::worker
