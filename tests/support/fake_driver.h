// A recording double of the driver control object and its library: every call is kept as a
// line of text ("put 5 I4:2159"), calls can be made to fail, and events can be fired while a
// call runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text_conversion.h"
#include "platform/driver_object.h"

namespace quillet_test {

namespace platform = quillet_core::platform;

// "I4:7", "I2:0", "BOOL:true", "BSTR:text", "BUF:null/0", "BUF:32768"
inline std::string DescribeValue(const platform::DispatchValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "EMPTY"; }
    std::string operator()(std::int16_t v) const { return "I2:" + std::to_string(v); }
    std::string operator()(std::int32_t v) const { return "I4:" + std::to_string(v); }
    std::string operator()(platform::VariantBool v) const {
      return std::string("BOOL:") + (v.value ? "true" : "false");
    }
    std::string operator()(const std::u16string& v) const {
      return "BSTR:" + quillet_common::WideToUtf8(v);
    }
    std::string operator()(platform::ByteBufferRef v) const {
      return std::string("BUF:") + (v.data == nullptr ? "null/" : "") + std::to_string(v.size);
    }
  };
  return std::visit(Visitor{}, value);
}

// Script and record in one place, held by reference in the driver and library doubles. It must
// outlive them, since their destructors still write to it; that also lets a test inspect it after
// they are gone.
struct FakeDriverState {
  std::vector<std::string> calls;  // "method 27 BSTR:x", "put 4 I2:1", "get 5", "advise", ...
  // The key is the verb and the DISPID without arguments, so "put 10" fails every put to 10,
  // whatever the value.
  std::map<std::string, std::int32_t> failures;                // "put 10" -> HRESULT
  std::map<std::int32_t, platform::DispatchValue> properties;  // values put, read by gets
  // Same keys as `failures`; the function runs after the call is recorded and before its outcome
  // is decided.
  std::map<std::string, std::function<void()>> during;       // "method 40" -> fired inside the call
  std::map<std::int32_t, std::int32_t> methodResults;        // DISPID -> I4 result
  std::map<std::int32_t, std::u16string> methodTexts;        // DISPID -> BSTR result
  std::function<void(platform::ByteBufferRef)> fillJobData;  // DISPID 124 writes the buffer
  bool hasEvents = true;
  bool adviseWorks = true;
  bool canUnloadNow = true;
  bool knowsClass = true;
  int objectsAlive = 0;
  int librariesAlive = 0;
  int librariesKeptLoaded = 0;
  // Set by a successful Advise and cleared by Unadvise; there is room for one connection at a
  // time.
  platform::EventSink* sink = nullptr;
  platform::EventInterface events{{1, 2, 3}, {4, 5, 6}, 1, 0};

  // Fires an event with the job id at the connected sink.
  void Fire(std::int32_t dispid, std::int32_t jobId) {
    // Without a connection the event is dropped, as when it is fired before Advise or after
    // Unadvise.
    if (sink == nullptr)
      return;
    const platform::DispatchValue args[] = {jobId};
    sink->Invoke(dispid, args);
  }
};

class FakeDriver : public platform::DriverObject {
 public:
  explicit FakeDriver(FakeDriverState& state) : state_(state) { ++state_.objectsAlive; }
  ~FakeDriver() override {
    state_.calls.push_back("release");
    --state_.objectsAlive;
  }

  // Records the call, runs its hook, then decides the outcome: a scripted failure first, then the
  // property table, then the scripted results.
  platform::DispatchOutcome Invoke(std::int32_t dispid, platform::DispatchKind kind,
                                   std::span<const platform::DispatchValue> args) override {
    const char* verb = kind == platform::DispatchKind::Method        ? "method"
                       : kind == platform::DispatchKind::PropertyPut ? "put"
                                                                     : "get";
    // For a put of 2159 to DISPID 5 the key is "put 5", used for the lookups, and the recorded
    // line is "put 5 I4:2159".
    std::string key = verb;
    key.append(" ").append(std::to_string(dispid));
    std::string line = key;
    for (const auto& arg : args)
      line.append(" ").append(DescribeValue(arg));
    state_.calls.push_back(line);

    platform::DispatchOutcome outcome;
    // Running before the failure lookup lets the hook add or remove a failure for the very call it
    // interrupts.
    if (auto it = state_.during.find(key); it != state_.during.end())
      it->second();
    // Returning here means a failed put leaves `properties` unchanged and a failed call never
    // fills the job buffer.
    if (auto it = state_.failures.find(key); it != state_.failures.end()) {
      outcome.code = it->second;
      outcome.errorDescription = u"scripted failure";
      return outcome;
    }
    if (kind == platform::DispatchKind::PropertyPut && !args.empty()) {
      state_.properties[dispid] = args[0];
    } else if (kind == platform::DispatchKind::PropertyGet) {
      // operator[] yields a default-constructed value for a property that was never put, and adds
      // it to the table.
      outcome.result = state_.properties[dispid];
    } else if (auto it = state_.methodResults.find(dispid); it != state_.methodResults.end()) {
      // An I4 result wins over a text scripted for the same DISPID; with neither, the method
      // answers I4 0.
      outcome.result = it->second;
    } else if (auto text = state_.methodTexts.find(dispid); text != state_.methodTexts.end()) {
      outcome.result = text->second;
    } else {
      outcome.result = std::int32_t{0};
    }
    // The second argument must hold a ByteBufferRef once a filler is set, because std::get throws
    // on any other alternative.
    if (dispid == 124 && args.size() >= 2 && state_.fillJobData) {
      state_.fillJobData(std::get<platform::ByteBufferRef>(args[1]));
    }
    return outcome;
  }

  bool FindEventInterface(platform::EventInterface& events) override {
    // The interface is filled in even when the answer is false, so callers have to go by the
    // return value.
    events = state_.events;
    return state_.hasEvents;
  }
  bool Advise(const platform::EventInterface&, platform::EventSink& sink,
              std::uint32_t& cookie) override {
    state_.calls.push_back("advise");
    if (!state_.adviseWorks)
      return false;
    // Only the address is kept, so the sink must stay alive until Unadvise.
    state_.sink = &sink;
    cookie = 42;
    return true;
  }
  bool Unadvise(const platform::EventInterface&, std::uint32_t cookie) override {
    state_.calls.push_back("unadvise " + std::to_string(cookie));
    // Disconnects whatever cookie is passed; the cookie shows only in the recorded line, "unadvise
    // 42" for the one handed out by Advise.
    state_.sink = nullptr;
    return true;
  }

 private:
  FakeDriverState& state_;
};

class FakeDriverLibrary : public platform::DriverLibrary {
 public:
  explicit FakeDriverLibrary(FakeDriverState& state) : state_(state) { ++state_.librariesAlive; }
  ~FakeDriverLibrary() override {
    // A library kept loaded still counts in librariesAlive and may go while objects live, so the
    // check below is for real unloads only.
    if (keep_) {
      ++state_.librariesKeptLoaded;
    } else {
      // Objects from a library are always released before the library goes.
      if (state_.objectsAlive != 0)
        state_.calls.push_back("library freed with objects alive");
      --state_.librariesAlive;
    }
  }
  std::unique_ptr<platform::DriverObject> CreateObject(const platform::GuidBytes&,
                                                       const platform::GuidBytes&) override {
    // Both GUIDs are ignored: knowsClass alone decides whether an object is made.
    if (!state_.knowsClass)
      return nullptr;
    return std::make_unique<FakeDriver>(state_);
  }
  bool CanUnloadNow() override { return state_.canUnloadNow; }
  void KeepLoaded() override { keep_ = true; }

 private:
  FakeDriverState& state_;
  bool keep_ = false;
};

// Libraries by path: a path in `libraries` loads that library's state; others fail to load.
class FakeLibraryLoader : public platform::LibraryLoader {
 public:
  std::unique_ptr<platform::DriverLibrary> Load(std::u16string_view path) override {
    // Recorded before the lookup, so `loaded` also lists paths that failed to load.
    loaded.push_back(std::u16string(path));
    const auto it = libraries.find(std::u16string(path));
    if (it == libraries.end())
      return nullptr;
    // Loading the same path twice makes two libraries over one state, which raises its
    // librariesAlive to 2.
    return std::make_unique<FakeDriverLibrary>(*it->second);
  }
  // The states are not owned: each pointer must be non-null and outlive the libraries loaded from
  // it.
  std::map<std::u16string, FakeDriverState*> libraries;
  std::vector<std::u16string> loaded;
};

}  // namespace quillet_test
