#include "layout/layout_library.h"

#include <dlfcn.h>

#include <future>
#include <mutex>

#include "layout/layout_functions.h"
#include "layout/layout_settings_conversion.h"

namespace quillet_printer {
namespace {

constexpr char LAYOUT_LIBRARY_FILE[] = "libquillet-layout.so";

// The outcome of opening the library: its functions, or why there are none.
struct Opened {
  const quillet_layout_functions* functions = nullptr;
  std::string error;
};

// Opens the library and takes its table; the library stays open until the process ends (libqpdf
// is not meant to be unloaded while its objects may live).
Opened Open() {
  const std::string path = LayoutLibraryPath();
  if (path.empty())
    return {nullptr, "the driver plugin's own folder is not known"};
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return {nullptr,
            "cannot open the page layout library: " + std::string(why != nullptr ? why : path)};
  }
  using Entry = const quillet_layout_functions* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(library, QUILLET_LAYOUT_FUNCTIONS_SYMBOL));
  const quillet_layout_functions* functions = entry != nullptr ? entry() : nullptr;
  if (functions == nullptr || functions->version != QUILLET_LAYOUT_FUNCTIONS_VERSION ||
      functions->lay_out_pdf_file == nullptr || functions->lay_out_pdf_file_to == nullptr ||
      functions->release_outcome == nullptr) {
    return {nullptr, "the page layout library " + path + " is not the driver's own"};
  }
  return {functions, ""};
}

// The library of this process: opened by the first of Preload and a job, once.
class Library {
 public:
  void Preload() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!opening_.valid())
      opening_ = std::async(std::launch::async, &Open).share();
  }
  const Opened& Get() {
    std::shared_future<Opened> opening;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Deferred starts no thread: Open runs inside the first get() or wait(), and other callers
      // block there until it ends.
      if (!opening_.valid())
        opening_ = std::async(std::launch::deferred, &Open).share();
      opening = opening_;
    }
    // Called without the lock, so a slow opening does not hold up Preload. The reference outlives
    // the local copy because opening_ keeps the same shared state.
    return opening.get();
  }
  void Await() {
    std::shared_future<Opened> opening;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      opening = opening_;
    }
    // The future is invalid when nothing has asked for the library yet; waiting on it then would
    // be undefined.
    if (opening.valid())
      opening.wait();
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_; set at most once and never replaced.
  std::shared_future<Opened> opening_;
};

Library& TheLibrary() {
  static Library library;
  return library;
}

}  // namespace

void PreloadLayoutLibrary() {
  TheLibrary().Preload();
}

void AwaitLayoutPreload() {
  TheLibrary().Await();
}

namespace {

// The library's functions; null with `result` cleared and the reason in `error` when the library
// cannot be opened.
const quillet_layout_functions* Functions(LayoutResult& result, std::string& error) {
  const Opened& opened = TheLibrary().Get();
  if (opened.functions == nullptr) {
    result = LayoutResult{};
    error = opened.error;
  }
  return opened.functions;
}

// Takes what the library gave back into `result` and `error` (copies of our own runtime) and
// hands the outcome back to the library, which frees it.
bool Receive(const quillet_layout_functions& functions, int laid, quillet_layout_outcome& outcome,
             LayoutResult& result, std::string& error) {
  result = LayoutResult{};
  if (laid != 0) {
    if (outcome.pdf != nullptr)
      result.pdf.assign(outcome.pdf, outcome.pdf_size);
    result.pages = outcome.pages;
    result.unchanged = outcome.unchanged != 0;
  } else {
    error = outcome.error != nullptr ? outcome.error : "the page layout gave no reason";
  }
  functions.release_outcome(&outcome);
  return laid != 0;
}

}  // namespace

bool LayOutPdfFileThroughLibrary(const std::string& path, const LayoutSettings& settings,
                                 LayoutResult& result, std::string& error) {
  const quillet_layout_functions* functions = Functions(result, error);
  if (functions == nullptr)
    return false;
  const quillet_layout_settings cSettings = ToCSettings(settings);
  quillet_layout_outcome outcome{};
  const int laid = functions->lay_out_pdf_file(path.c_str(), &cSettings, &outcome);
  return Receive(*functions, laid, outcome, result, error);
}

bool LayOutPdfFileToThroughLibrary(const std::string& path, const LayoutSettings& settings,
                                   std::FILE* output, LayoutResult& result, std::string& error) {
  const quillet_layout_functions* functions = Functions(result, error);
  if (functions == nullptr)
    return false;
  const quillet_layout_settings cSettings = ToCSettings(settings);
  quillet_layout_outcome outcome{};
  const int laid = functions->lay_out_pdf_file_to(path.c_str(), &cSettings, output, &outcome);
  return Receive(*functions, laid, outcome, result, error);
}

std::string LayoutLibraryPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&LayoutLibraryPath), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  const std::string self = info.dli_fname;
  const std::size_t slash = self.find_last_of('/');
  if (slash == std::string::npos)
    return "";
  // Keeps the slash: "/a/b/plugin.so" gives "/a/b/libquillet-layout.so".
  return self.substr(0, slash + 1) + LAYOUT_LIBRARY_FILE;
}

}  // namespace quillet_printer
