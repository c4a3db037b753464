#include "layout/layout_library.h"

#include <dlfcn.h>

#include <future>
#include <mutex>

#include "layout/layout_functions.h"

namespace quillet_printer {
namespace {

constexpr char LAYOUT_LIBRARY_FILE[] = "libquillet-layout.so";

// The outcome of opening the library: its functions, or why there are none.
struct Opened {
  const LayoutFunctions* functions = nullptr;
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
  using Entry = const LayoutFunctions* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(library, LAYOUT_FUNCTIONS_SYMBOL));
  const LayoutFunctions* functions = entry != nullptr ? entry() : nullptr;
  if (functions == nullptr || functions->version != LAYOUT_FUNCTIONS_VERSION ||
      functions->layOutPdf == nullptr || functions->layOutPdfFile == nullptr ||
      functions->layOutPdfFileTo == nullptr) {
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
      if (!opening_.valid())
        opening_ = std::async(std::launch::deferred, &Open).share();
      opening = opening_;
    }
    return opening.get();
  }
  void Await() {
    std::shared_future<Opened> opening;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      opening = opening_;
    }
    if (opening.valid())
      opening.wait();
  }

 private:
  std::mutex mutex_;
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
const LayoutFunctions* Functions(LayoutResult& result, std::string& error) {
  const Opened& opened = TheLibrary().Get();
  if (opened.functions == nullptr) {
    result = LayoutResult{};
    error = opened.error;
  }
  return opened.functions;
}

}  // namespace

bool LayOutPdfFileThroughLibrary(const std::string& path, const LayoutSettings& settings,
                                 LayoutResult& result, std::string& error) {
  const LayoutFunctions* functions = Functions(result, error);
  return functions != nullptr && functions->layOutPdfFile(path, settings, result, error);
}

bool LayOutPdfFileToThroughLibrary(const std::string& path, const LayoutSettings& settings,
                                   std::FILE* output, LayoutResult& result, std::string& error) {
  const LayoutFunctions* functions = Functions(result, error);
  return functions != nullptr && functions->layOutPdfFileTo(path, settings, output, result, error);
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
  return self.substr(0, slash + 1) + LAYOUT_LIBRARY_FILE;
}

}  // namespace quillet_printer
