#include "platform/posix/library_loader_posix.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/text_conversion.h"
#include "protocol/dispids.h"
#include "protocol/driver_abi.h"
#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_common::Utf8ToWide;
using quillet_core::platform::ByteBufferRef;
using quillet_core::platform::DispatchKind;
using quillet_core::platform::DispatchOutcome;
using quillet_core::platform::DispatchValue;
using quillet_core::platform::DriverLibrary;
using quillet_core::platform::DriverObject;
using quillet_core::platform::EventInterface;
using quillet_core::platform::EventSink;
using quillet_core::platform::GuidBytes;
using quillet_core::platform::VariantBool;
using quillet_core::posix::FdWatcher;
using quillet_core::posix::PosixLibraryLoader;
using quillet_protocol::DRIVER_CLASS_ID;
using quillet_protocol::DRIVER_INTERFACE_ID;

// {3E1C9A52-7B64-4D0F-A8E2-5C19D7B3F604} and {9F2D4B17-C85A-4E63-B0D1-E7A46C2938F5}: the
// scripted driver's event interface and type library.
constexpr GuidBytes SCRIPTED_EVENT_INTERFACE = {0x52, 0x9A, 0x1C, 0x3E, 0x64, 0x7B, 0x0F, 0x4D,
                                                0xA8, 0xE2, 0x5C, 0x19, 0xD7, 0xB3, 0xF6, 0x04};
// The first three groups of a GUID are stored with the low byte first and the rest as written:
// 9F2D4B17 becomes 17 4B 2D 9F and C85A becomes 5A C8, but B0D1 stays B0 D1.
constexpr GuidBytes SCRIPTED_TYPE_LIBRARY = {0x17, 0x4B, 0x2D, 0x9F, 0x5A, 0xC8, 0x63, 0x4E,
                                             0xB0, 0xD1, 0xE7, 0xA4, 0x6C, 0x29, 0x38, 0xF5};
// An id that the scripted driver does not know, passed where a class, an object interface or an
// event interface has to be refused.
constexpr GuidBytes OTHER_ID = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// A run loop in miniature: remembers watched descriptors and runs their callbacks on poll.
class PollingWatcher : public FdWatcher {
 public:
  // Remembers `ready` for `fd`, replacing an earlier callback.
  bool Watch(int fd, std::function<void()> ready) override {
    // The map keeps one callback per descriptor, so watching the same one twice does not raise
    // WatchedCount.
    watched_[fd] = std::move(ready);
    return true;
  }
  // Erasing a descriptor that is not in the map does nothing, so unwatching twice is harmless
  // here.
  void Unwatch(int fd) override { watched_.erase(fd); }

  // How many descriptors are watched now.
  std::size_t WatchedCount() const { return watched_.size(); }

  // Waits up to `timeoutMs` for a watched descriptor, then runs the callbacks of the readable.
  void PollOnce(int timeoutMs) {
    // The descriptors are copied out first because a callback may call Watch or Unwatch, and
    // changing the map while iterating over it could invalidate the iterator.
    std::vector<pollfd> fds;
    for (const auto& [fd, ready] : watched_)
      fds.push_back(pollfd{fd, POLLIN, 0});
    // Zero means the time ran out and a negative value that poll failed; either way no callback
    // runs. With nothing watched the call simply waits out the timeout.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
      return;
    for (const pollfd& entry : fds) {
      if ((entry.revents & POLLIN) == 0)
        continue;
      // The callback is looked up again rather than taken from the copied list, since a callback
      // run earlier in this round may have removed or replaced it.
      const auto it = watched_.find(entry.fd);
      if (it == watched_.end())
        continue;  // unwatched by an earlier callback
      // A copy, because the callback may unwatch its own descriptor, and erasing the map entry
      // would destroy the function while it is still running.
      const std::function<void()> ready = it->second;
      ready();
    }
  }

 private:
  std::map<int, std::function<void()>> watched_;
};

// One event as a sink saw it. The arguments are held in a vector of their own, since the span
// given to Invoke does not own them and the tests compare events after the call has returned.
struct ReceivedEvent {
  std::int32_t dispid = 0;
  std::vector<DispatchValue> args;
  // Variants are equal only when they hold the same alternative, so an I2 of 7 differs from an I4
  // of 7 and comparing events checks the argument types as well as the values.
  friend bool operator==(const ReceivedEvent&, const ReceivedEvent&) = default;
};

// Describes a value for failure messages.
std::string Describe(const DispatchValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "EMPTY";
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          return "I2:" + std::to_string(v);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return "I4:" + std::to_string(v);
        } else if constexpr (std::is_same_v<T, VariantBool>) {
          return v.value ? "BOOL:true" : "BOOL:false";
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          return "BSTR:" + quillet_common::WideToUtf8(v);
        } else {
          return "BUF:" + std::to_string(v.size);
        }
      },
      value);
}

// Prints an event as the driver's log would.
void PrintTo(const ReceivedEvent& event, std::ostream* out) {
  *out << "event " << event.dispid;
  for (const DispatchValue& arg : event.args)
    *out << " " << Describe(arg);
}

// Records every event; `onEvent` runs after recording, for sinks that call back.
class RecordingSink : public EventSink {
 public:
  // Records the event, then runs the test's callback.
  std::int32_t Invoke(std::int32_t dispid, std::span<const DispatchValue> args) override {
    // Recording comes before the callback, so a callback that disconnects the sink still leaves
    // its own event in the list.
    events.push_back(ReceivedEvent{dispid, {args.begin(), args.end()}});
    // Calling an empty std::function would throw, and most tests leave onEvent unset.
    if (onEvent)
      onEvent(dispid);
    return 0;
  }
  std::vector<ReceivedEvent> events;
  std::function<void(std::int32_t)> onEvent;
};

// A job event with one I4 job id, as the module's handlers expect it.
ReceivedEvent JobEvent(std::int32_t dispid, std::int32_t job) {
  return ReceivedEvent{dispid, {DispatchValue(job)}};
}

class PosixLibraryLoaderTest : public ::testing::Test {
 protected:
  // Points the scripted driver at an empty script and a fresh log.
  void SetUp() override {
    // The environment gets this path once per test; Script later rewrites the same file, so the
    // variable need not change.
    scriptPath_ = dir_.Write("script.txt", "");
    logPath_ = dir_.path() + "/calls.log";
    ::setenv("QUILLET_SCRIPTED_DRIVER", scriptPath_.c_str(), 1);
    ::setenv("QUILLET_SCRIPTED_DRIVER_LOG", logPath_.c_str(), 1);
  }
  // Leaves the environment as it was.
  void TearDown() override {
    ::unsetenv("QUILLET_SCRIPTED_DRIVER");
    ::unsetenv("QUILLET_SCRIPTED_DRIVER_LOG");
  }

  // Replaces the script and empties the log.
  void Script(const std::string& text) {
    // Call this before creating the object that should follow the script. The driver reads it no
    // later than creation, as a line it cannot follow already makes CreateObject fail. One loaded
    // library can serve several scripts, with a new object for each.
    dir_.Write("script.txt", text);
    // The result is ignored because there may be no log yet, which is as good as an empty one.
    std::remove(logPath_.c_str());
  }

  // The driver's log, line by line.
  std::vector<std::string> Log() const {
    // If the log does not exist the stream fails to open and the result is an empty list. That is
    // what the tests expect where the driver had nothing to record.
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // The log without the lines of object creation and events, for call-by-call comparisons.
  std::vector<std::string> CallLog() const {
    std::vector<std::string> calls;
    for (const std::string& line : Log()) {
      // rfind with position 0 is a prefix test. The space in "event " matters: "event 6 I4:7" is
      // dropped while "event-interface", which records a call, is kept.
      if (line != "create" && line.rfind("event ", 0) != 0)
        calls.push_back(line);
    }
    return calls;
  }

  // Where the build puts the plugin `name`: the lib directory beside the bin directory.
  static std::string PluginPath(const std::string& name) {
    // The environment variable wins; without it the directory is worked out from the path of the
    // running test program.
    std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    if (bin.empty()) {
      char self[4096] = {};
      // readlink adds no terminating NUL and returns the length or -1, so the string is built from
      // the length. A failure gives an empty string, and loading the plugin then fails in the
      // test.
      const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      bin = std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0);
      // Drops the program's own name: /build/bin/tests becomes /build/bin, and the plugin is then
      // looked for in /build/bin/../lib.
      bin = bin.substr(0, bin.rfind('/'));
    }
    return bin + "/../lib/lib" + name + ".so";
  }

  // Loads the plugin `name` through the loader under test.
  std::unique_ptr<DriverLibrary> LoadPlugin(const std::string& name) {
    // Gives null when loading fails, so callers assert on the result before using it.
    return loader_.Load(Utf8ToWide(PluginPath(name)));
  }

  // Asks `library` for the driver's object, as the module does.
  static std::unique_ptr<DriverObject> CreateDriver(DriverLibrary& library) {
    // The caller owns the object and must let it go before `library`. A refusal comes back as
    // null.
    return library.CreateObject(DRIVER_CLASS_ID, DRIVER_INTERFACE_ID);
  }

  // Finds the event interface and connects `sink`; the test fails when either is refused.
  static EventInterface Connect(DriverObject& driver, RecordingSink& sink) {
    // The cookie stays in here, so tests that disconnect later call Advise themselves. The checks
    // are EXPECT rather than ASSERT because a fatal assertion can only be used in a function
    // returning void.
    EventInterface events;
    std::uint32_t cookie = 0;
    EXPECT_TRUE(driver.FindEventInterface(events));
    EXPECT_TRUE(driver.Advise(events, sink, cookie));
    return events;
  }

  // Calls BatchConvert, which carries the scripts' "on method 40" events.
  static DispatchOutcome BatchConvert(DriverObject& driver) {
    const DispatchValue path = std::u16string(u"in.txt");
    return driver.Invoke(quillet_protocol::dispid::BATCH_CONVERT, DispatchKind::Method, {&path, 1});
  }

  // Polls until `sink` holds `count` events or many rounds went by (a guard against hanging).
  void PollUntil(const RecordingSink& sink, std::size_t count) {
    // If nothing arrives, this gives up after 200 rounds of 50 ms, about ten seconds. It reports
    // no failure then, so callers check the sink's events afterwards.
    for (int round = 0; round < 200 && sink.events.size() < count; ++round) {
      watcher_.PollOnce(50);
    }
  }

  TempDir dir_;
  std::string scriptPath_;
  std::string logPath_;
  // Must stay declared before loader_, which is constructed from it. Members are destroyed in
  // reverse order, so the watcher also outlives the loader.
  PollingWatcher watcher_;
  PosixLibraryLoader loader_{watcher_};
};

TEST_F(PosixLibraryLoaderTest, LoadGivesNothingForWhatIsNotALoadableLibrary) {
  const std::string plugin = PluginPath("scripted_driver");
  const std::u16string cases[] = {
      u"",  // dlopen would hand back the program itself
      Utf8ToWide(dir_.path() + "/missing.so"),
      Utf8ToWide(scriptPath_),  // a text file
      Utf8ToWide(dir_.path()),  // a directory
      Utf8ToWide(plugin) + u'\0' + u"tail",
  };
  for (const std::u16string& path : cases) {
    EXPECT_EQ(loader_.Load(path), nullptr) << quillet_common::WideToUtf8(path);
  }
  EXPECT_NE(loader_.Load(Utf8ToWide(plugin)), nullptr);
}

// The log tells apart the ways of getting no object. An empty log means that no creation was
// recorded, while "create" followed by "release" means that the driver made an object and the
// loader handed it back at once.
TEST_F(PosixLibraryLoaderTest, CreateObjectGivesAnObjectOnlyWhenTheFactoryHandsOutAUsableOne) {
  struct Case {
    const char* what;
    const char* library;
    const char* script;
    GuidBytes classId;
    GuidBytes interfaceId;
    bool expectObject;
    std::vector<std::string> expectedLog;  // after the object, if any, is destroyed
  };
  const Case cases[] = {
      {"no factory export",
       "no_factory_driver",
       "",
       DRIVER_CLASS_ID,
       DRIVER_INTERFACE_ID,
       false,
       {}},
      {"factory knows no class",
       "wrong_class_driver",
       "",
       DRIVER_CLASS_ID,
       DRIVER_INTERFACE_ID,
       false,
       {}},
      {"another class", "scripted_driver", "", OTHER_ID, DRIVER_INTERFACE_ID, false, {}},
      {"another interface", "scripted_driver", "", DRIVER_CLASS_ID, OTHER_ID, false, {}},
      {"factory refuses",
       "scripted_driver",
       "fail create 0x80004005",
       DRIVER_CLASS_ID,
       DRIVER_INTERFACE_ID,
       false,
       {"create-failed 0x80004005"}},
      {"object of another ABI version is released at once",
       "scripted_driver",
       "abi-version 2",
       DRIVER_CLASS_ID,
       DRIVER_INTERFACE_ID,
       false,
       {"create", "release"}},
      {"script it cannot follow",
       "scripted_driver",
       "bogus line",
       DRIVER_CLASS_ID,
       DRIVER_INTERFACE_ID,
       false,
       {"script-error 1: bogus line"}},
      {"the driver's class and interface",
       "scripted_driver",
       "",
       DRIVER_CLASS_ID,
       DRIVER_INTERFACE_ID,
       true,
       {"create", "release"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.script);
    auto library = LoadPlugin(c.library);
    // Loading succeeds in every case, even for the plugin without a factory export; that lack
    // shows up only in CreateObject.
    ASSERT_NE(library, nullptr);
    auto driver = library->CreateObject(c.classId, c.interfaceId);
    EXPECT_EQ(driver != nullptr, c.expectObject);
    // Releases the object before the log is read, so that its "release" line is there. On a null
    // pointer this does nothing.
    driver.reset();
    EXPECT_EQ(Log(), c.expectedLog);
  }
}

// The driver logs each argument with its type, so a value that arrived with the right number but
// the wrong width would show: 0 passed as int16_t must read I2:0, not I4:0.
TEST_F(PosixLibraryLoaderTest, CallsReachTheDriverWithTheirArgumentsAsPassed) {
  // The size 32768 is one more than an int16_t can hold, so it has to travel as an I4.
  std::array<std::uint8_t, 32768> buffer{};
  struct Case {
    DispatchKind kind;
    std::int32_t dispid;
    std::vector<DispatchValue> args;
    std::string logged;
  };
  // The rows cover edges of each type: an empty string must arrive as an empty BSTR and not as a
  // missing argument, and a null buffer is logged as BUF:null. The lowest int32_t is written as
  // -2147483647 - 1 because 2147483648 does not fit in a 32-bit int before the minus sign is
  // applied.
  const Case cases[] = {
      {DispatchKind::Method,
       27,
       {std::u16string(u"Corvane PDF Printer")},
       "method 27 BSTR:Corvane PDF Printer"},
      {DispatchKind::Method, 18, {}, "method 18"},
      {DispatchKind::PropertyPut, 10, {std::u16string()}, "put 10 BSTR:"},
      {DispatchKind::PropertyPut,
       10,
       {Utf8ToWide("/tmp/\xc3\xa9t\xc3\xa9 \xe2\x82\xac.pdf")},
       "put 10 BSTR:/tmp/\xc3\xa9t\xc3\xa9 \xe2\x82\xac.pdf"},
      {DispatchKind::PropertyPut, 5, {std::int32_t{2159}}, "put 5 I4:2159"},
      {DispatchKind::PropertyPut, 6, {std::int32_t{-2147483647 - 1}}, "put 6 I4:-2147483648"},
      {DispatchKind::PropertyPut, 7, {std::int16_t{0}}, "put 7 I2:0"},
      {DispatchKind::PropertyPut, 12, {std::int16_t{-32768}}, "put 12 I2:-32768"},
      {DispatchKind::PropertyPut, 127, {VariantBool{true}}, "put 127 BOOL:true"},
      {DispatchKind::PropertyPut, 123, {VariantBool{false}}, "put 123 BOOL:false"},
      {DispatchKind::Method, 30, {VariantBool{true}}, "method 30 BOOL:true"},
      {DispatchKind::PropertyGet, 4, {}, "get 4"},
      {DispatchKind::Method,
       124,
       {std::int32_t{7}, ByteBufferRef{buffer.data(), 32768}, std::int32_t{32768}},
       "method 124 I4:7 BUF:32768 I4:32768"},
      {DispatchKind::Method,
       124,
       {std::int32_t{7}, ByteBufferRef{nullptr, 0}, std::int32_t{0}},
       "method 124 I4:7 BUF:null I4:0"},
  };
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  auto driver = CreateDriver(*library);
  ASSERT_NE(driver, nullptr);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const DispatchOutcome outcome = driver->Invoke(c.dispid, c.kind, c.args);
    EXPECT_EQ(outcome.code, 0) << c.logged;
    expected.push_back(c.logged);
  }
  // One object serves all the rows, and comparing the whole log at the end also proves their order
  // and that no extra call was made.
  EXPECT_EQ(CallLog(), expected);
}

TEST_F(PosixLibraryLoaderTest, ResultsComeBackInTheTypesTheDriverGives) {
  // The script separates words by spaces, so a space inside a value is written \x20; the doubled
  // backslash here puts a single one into the file.
  Script(
      "get 4 I2:9\n"
      "return 27 BSTR:two\\x20words\\x20\xc3\xa9\n");
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  auto driver = CreateDriver(*library);
  ASSERT_NE(driver, nullptr);
  // Property 4 gets 256 although the script answers 9 for it, which shows that the script wins.
  // Properties 5 and 10 have no scripted answer and must return what was put.
  const DispatchValue put4 = std::int16_t{256};
  const DispatchValue put5 = std::int32_t{2100};
  const DispatchValue put10 = std::u16string(u"out.pdf");
  ASSERT_EQ(driver->Invoke(4, DispatchKind::PropertyPut, {&put4, 1}).code, 0);
  ASSERT_EQ(driver->Invoke(5, DispatchKind::PropertyPut, {&put5, 1}).code, 0);
  ASSERT_EQ(driver->Invoke(10, DispatchKind::PropertyPut, {&put10, 1}).code, 0);

  struct Case {
    const char* what;
    DispatchKind kind;
    std::int32_t dispid;
    DispatchValue expected;
  };
  const Case cases[] = {
      {"scripted get wins over the value put", DispatchKind::PropertyGet, 4, std::int16_t{9}},
      {"last value put", DispatchKind::PropertyGet, 5, std::int32_t{2100}},
      {"string put, read back", DispatchKind::PropertyGet, 10, std::u16string(u"out.pdf")},
      {"never put: zero of the property's type", DispatchKind::PropertyGet, 6, std::int32_t{0}},
      {"never put, I2 property", DispatchKind::PropertyGet, 7, std::int16_t{0}},
      {"never put, BOOL property", DispatchKind::PropertyGet, 127, VariantBool{false}},
      {"BOOL method", DispatchKind::Method, 17, VariantBool{true}},
      {"string result", DispatchKind::Method, 27, Utf8ToWide("two words \xc3\xa9")},
  };
  for (const Case& c : cases) {
    const DispatchValue arg = std::u16string(u"Corvane PDF Printer");
    // Of the calls in the table, 27 alone takes an argument. The others get an empty span, as a
    // stray argument could be refused for its count.
    const auto args =
        c.dispid == 27 ? std::span<const DispatchValue>(&arg, 1) : std::span<const DispatchValue>();
    const DispatchOutcome outcome = driver->Invoke(c.dispid, c.kind, args);
    EXPECT_EQ(outcome.code, 0) << c.what;
    // The comparison includes the type, so the rows for properties never put really tell I4:0 from
    // I2:0 and from BOOL:false.
    EXPECT_EQ(outcome.result, c.expected)
        << c.what << ": got " << Describe(outcome.result) << ", expected " << Describe(c.expected);
  }
}

TEST_F(PosixLibraryLoaderTest, JobDataIsWrittenIntoTheCallersBufferWithinItsSize) {
  // The driver is told to answer 100 and to fill the buffer with eight characters, so the result
  // is independent of how much was written.
  Script("return 124 I4:100 fill %PDF-1.7\n");
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  auto driver = CreateDriver(*library);
  ASSERT_NE(driver, nullptr);
  struct Case {
    std::int32_t size;
    std::string expected;  // the whole buffer afterwards
  };
  const Case cases[] = {
      {32, "%PDF-1.7########"},  // room enough: the data, then the buffer as it was
      {4, "%PDF############"},   // a smaller size: nothing written beyond it
      {0, "################"},
  };
  for (const Case& c : cases) {
    // The filler makes each byte the driver touched visible: with size 4, "%PDF" replaces four of
    // the sixteen characters and twelve remain.
    std::string buffer(16, '#');
    // The buffer reference is capped at the real 16 bytes, while the last argument passes the size
    // as the table has it. For the first row the driver thus sees a buffer of 16 and a size of 32.
    const std::vector<DispatchValue> args = {
        std::int32_t{7},
        ByteBufferRef{reinterpret_cast<std::uint8_t*>(buffer.data()), std::min(c.size, 16)},
        c.size};
    const DispatchOutcome outcome = driver->Invoke(124, DispatchKind::Method, args);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.result, DispatchValue(std::int32_t{100}));
    EXPECT_EQ(buffer, c.expected) << "size " << c.size;
  }
}

TEST_F(PosixLibraryLoaderTest, AFailingCallBringsTheDriversCodeAndDescription) {
  // Far longer than the room for a description, so that the second failure below has to be cut.
  const std::string longText(3000, 'x');
  Script(
      "fail put 10 0x80004005 Output folder is not writable: /tmp/\xc3\xa9\n"
      "fail method 40 0x80070057 " +
      longText +
      "\n"
      "fail get 5 0x80020005\n");
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  auto driver = CreateDriver(*library);
  ASSERT_NE(driver, nullptr);

  const DispatchValue path = std::u16string(u"/tmp/out.pdf");
  DispatchOutcome outcome = driver->Invoke(10, DispatchKind::PropertyPut, {&path, 1});
  EXPECT_TRUE(outcome.Failed());
  // The code has its top bit set, so as a signed 32-bit number it is negative: 0x80004005 becomes
  // -2147467259.
  EXPECT_EQ(outcome.code, static_cast<std::int32_t>(0x80004005u));
  EXPECT_EQ(outcome.errorDescription, Utf8ToWide("Output folder is not writable: /tmp/\xc3\xa9"));
  EXPECT_EQ(outcome.result, DispatchValue());

  // A description longer than the room for it arrives cut short, never overrunning.
  outcome = BatchConvert(*driver);
  EXPECT_EQ(outcome.code, static_cast<std::int32_t>(0x80070057u));
  EXPECT_FALSE(outcome.errorDescription.empty());
  EXPECT_LT(outcome.errorDescription.size(), longText.size());
  // Finding nothing but x shows that the shortened text is still part of the original, with no
  // stray characters after the cut.
  EXPECT_EQ(outcome.errorDescription.find_first_not_of(u'x'), std::u16string::npos);

  outcome = driver->Invoke(5, DispatchKind::PropertyGet, {});
  EXPECT_EQ(outcome.code, static_cast<std::int32_t>(0x80020005u));
  // This failure was scripted without a text, and nothing of the long description from the call
  // before may turn up in its place.
  EXPECT_TRUE(outcome.errorDescription.empty());

  // Failures the driver finds itself: an unknown member, a wrong argument count.
  EXPECT_EQ(driver->Invoke(41, DispatchKind::Method, {}).code, QDRV_DISP_E_MEMBERNOTFOUND);
  // Putting a property takes one value, so two are refused for their count.
  const DispatchValue two[] = {std::int32_t{1}, std::int32_t{2}};
  EXPECT_EQ(driver->Invoke(6, DispatchKind::PropertyPut, two).code, QDRV_DISP_E_BADPARAMCOUNT);

  // A call that succeeds after several failures must not carry an old code or description.
  outcome = driver->Invoke(6, DispatchKind::PropertyGet, {});
  EXPECT_FALSE(outcome.Failed());
  EXPECT_TRUE(outcome.errorDescription.empty());
}

// The driver fires arguments in whatever type the script names, and the sink must get them in the
// type declared for the event. If the count differs or a value cannot be converted, the whole
// event is dropped instead of being delivered in part.
TEST_F(PosixLibraryLoaderTest, EventArgumentsReachTheSinkInTheirDeclaredTypes) {
  struct Case {
    const char* what;
    const char* types;  // script lines declaring the event's parameters
    const char* event;  // the event as the driver fires it
    std::int32_t dispid;
    std::optional<std::vector<DispatchValue>> expected;  // none: dropped
  };
  using Args = std::vector<DispatchValue>;
  // Where `types` is empty the driver's own declarations apply. BOOL true becomes -1 as an I4, the
  // usual VARIANT_TRUE, and in the other direction any nonzero number, such as 2, is true. An I4
  // of 70000 exceeds the I2 limit of 32767, so that event is dropped rather than cut to a wrong
  // number.
  const Case cases[] = {
      {"I4 as declared", "", "2 7", 2, Args{std::int32_t{7}}},
      {"I2 widened to I4", "", "6 I2:-3", 6, Args{std::int32_t{-3}}},
      {"BOOL as I4", "", "4 BOOL:true", 4, Args{std::int32_t{-1}}},
      {"text is no I4", "", "9 BSTR:7", 9, std::nullopt},
      {"two declared, two fired", "types 6 I4 I4", "6 7 I2:3", 6,
       Args{std::int32_t{7}, std::int32_t{3}}},
      {"fewer fired than declared", "types 6 I4 I4", "6 7", 6, std::nullopt},
      {"more fired than declared", "", "2 7 8", 2, std::nullopt},
      {"types cannot be read", "types 2 none", "2 7", 2, std::nullopt},
      {"event without a declaration", "", "12 7", 12, std::nullopt},
      {"I4 narrowed to I2", "types 5 I2", "5 I4:-5", 5, Args{std::int16_t{-5}}},
      {"I4 too large for I2", "types 5 I2", "5 I4:70000", 5, std::nullopt},
      {"number as text", "types 3 BSTR", "3 I4:42", 3, Args{std::u16string(u"42")}},
      {"text as text", "types 3 BSTR", "3 BSTR:a\\x20b", 3, Args{std::u16string(u"a b")}},
      {"VARIANT as it comes, BOOL from I4", "types 7 VARIANT BOOL", "7 BOOL:false I4:2", 7,
       Args{VariantBool{false}, VariantBool{true}}},
      {"no parameters", "types 1", "1", 1, Args{}},
      {"no buffer from an I4", "types 8 I4 BUF", "8 7 I4:0", 8, std::nullopt},
  };
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives, for example, "types 6 I4 I4" on one line and "on method 40: 6 7 I2:3" on the next.
    // Without declarations the first line is blank, which the driver accepts.
    Script(std::string(c.types) + "\non method 40: " + c.event + "\n");
    auto driver = CreateDriver(*library);
    ASSERT_NE(driver, nullptr);
    RecordingSink sink;
    Connect(*driver, sink);
    // The call succeeds in the dropped cases too: an event that cannot be delivered does not fail
    // the method that fired it.
    EXPECT_EQ(BatchConvert(*driver).code, 0);
    const std::vector<std::string> log = Log();
    // Without this count an empty sink would prove little, as the driver might not have fired
    // anything.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.rfind("event ", 0) == 0; }),
              1);  // the driver did fire it
    if (c.expected) {
      EXPECT_EQ(sink.events, (std::vector<ReceivedEvent>{{c.dispid, *c.expected}}));
    } else {
      EXPECT_TRUE(sink.events.empty());
    }
  }
}

TEST_F(PosixLibraryLoaderTest, EventsFiredDuringACallReachEveryConnectedSinkInOrder) {
  // These four events fire while method 40 is running, so the sinks hold them as soon as
  // BatchConvert returns and no polling is needed.
  Script("on method 40: 2 7; 6 7; 6 7; 4 7\n");
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  auto driver = CreateDriver(*library);
  ASSERT_NE(driver, nullptr);
  EventInterface events;
  ASSERT_TRUE(driver->FindEventInterface(events));
  RecordingSink first;
  RecordingSink second;
  std::uint32_t firstCookie = 0;
  std::uint32_t secondCookie = 0;
  ASSERT_TRUE(driver->Advise(events, first, firstCookie));
  ASSERT_TRUE(driver->Advise(events, second, secondCookie));
  // Unadvise picks the connection by its cookie, so two sinks on one object need different ones.
  EXPECT_NE(firstCookie, secondCookie);

  EXPECT_EQ(BatchConvert(*driver).code, 0);
  const std::vector<ReceivedEvent> job = {JobEvent(2, 7), JobEvent(6, 7), JobEvent(6, 7),
                                          JobEvent(4, 7)};
  EXPECT_EQ(first.events, job);
  EXPECT_EQ(second.events, job);

  EXPECT_TRUE(driver->Unadvise(events, firstCookie));
  EXPECT_FALSE(driver->Unadvise(events, firstCookie));  // already gone
  EXPECT_EQ(BatchConvert(*driver).code, 0);
  // The first sink keeps its four events from before it was disconnected, while the second gets
  // four more, eight in all.
  EXPECT_EQ(first.events.size(), 4u);
  EXPECT_EQ(second.events.size(), 8u);
  // Both attempts to disconnect the first sink are in the log, so the refusal of the second one
  // came from the driver and not from the loader.
  EXPECT_EQ(CallLog(), (std::vector<std::string>{
                           "event-interface", "advise " + std::to_string(firstCookie),
                           "advise " + std::to_string(secondCookie), "method 40 BSTR:in.txt",
                           "unadvise " + std::to_string(firstCookie),
                           "unadvise " + std::to_string(firstCookie), "method 40 BSTR:in.txt"}));
}

// The sink calls back into the driver while BatchConvert is still on the stack. Neither the nested
// call nor the removal of the very connection being served may upset the delivery that is in
// progress.
TEST_F(PosixLibraryLoaderTest, ASinkMayCallTheDriverAndDisconnectFromInsideAnEvent) {
  Script("on method 40: 8 7; 6 7\n");
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  auto driver = CreateDriver(*library);
  ASSERT_NE(driver, nullptr);
  EventInterface events;
  ASSERT_TRUE(driver->FindEventInterface(events));
  RecordingSink sink;
  std::uint32_t cookie = 0;
  ASSERT_TRUE(driver->Advise(events, sink, cookie));
  std::array<std::uint8_t, 64> buffer{};
  // Runs for event 8 and ends the connection, so event 6 no longer reaches the sink. Were the
  // callback to run again, the second Unadvise would fail its check.
  sink.onEvent = [&](std::int32_t) {
    const std::vector<DispatchValue> args = {std::int32_t{7}, ByteBufferRef{buffer.data(), 64},
                                             std::int32_t{64}};
    EXPECT_EQ(driver->Invoke(124, DispatchKind::Method, args).code, 0);
    EXPECT_TRUE(driver->Unadvise(events, cookie));
  };
  EXPECT_EQ(BatchConvert(*driver).code, 0);
  EXPECT_EQ(sink.events, (std::vector<ReceivedEvent>{JobEvent(8, 7)}));
  // The full log is compared here because the order matters: the nested call and the disconnection
  // stand between the two events. The driver still logs event 6, although no sink is left to
  // receive it.
  EXPECT_EQ(Log(),
            (std::vector<std::string>{
                "create", "event-interface", "advise 1", "method 40 BSTR:in.txt", "event 8 I4:7",
                "method 124 I4:7 BUF:64 I4:64", "unadvise 1", "event 6 I4:7"}));
}

TEST_F(PosixLibraryLoaderTest, LaterEventsArriveThroughTheWatchedDescriptor) {
  // The first line schedules events without any call, the second when method 40 runs. Even with a
  // delay of 0 ms they wait for the loop.
  Script(
      "after 0ms: 2 5; 6 5; 4 5\n"
      "on method 40 after 0ms: 9 6\n");
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  auto driver = CreateDriver(*library);
  ASSERT_NE(driver, nullptr);
  RecordingSink sink;
  Connect(*driver, sink);
  EXPECT_EQ(watcher_.WatchedCount(), 1u);
  EXPECT_TRUE(sink.events.empty());  // nothing before the loop runs

  // Runs the driver's callback through the watcher; the three events may come in one round or in
  // several.
  PollUntil(sink, 3);
  EXPECT_EQ(sink.events,
            (std::vector<ReceivedEvent>{JobEvent(2, 5), JobEvent(6, 5), JobEvent(4, 5)}));

  EXPECT_EQ(BatchConvert(*driver).code, 0);
  EXPECT_EQ(sink.events.size(), 3u);  // not during the call
  PollUntil(sink, 4);
  // Fatal on purpose, because calling back() on an empty vector is undefined.
  ASSERT_EQ(sink.events.size(), 4u);
  EXPECT_EQ(sink.events.back(), JobEvent(9, 6));

  driver.reset();  // the driver takes its descriptors back
  EXPECT_EQ(watcher_.WatchedCount(), 0u);
}

TEST_F(PosixLibraryLoaderTest, DescriptorsADriverLeftWatchedGoWithItsLibrary) {
  // The script makes the driver leave its descriptor watched when the object is released. The
  // event is ten minutes away, so it cannot fire during the test.
  Script(
      "leave-watched\n"
      "after 600000ms: 2 1\n");
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);
  auto driver = CreateDriver(*library);
  ASSERT_NE(driver, nullptr);
  driver.reset();
  // The object is gone but its descriptor is still watched, which leaves the cleanup to the
  // library handle.
  EXPECT_EQ(watcher_.WatchedCount(), 1u);
  library.reset();  // its code is about to go: the loop must not call into it any more
  EXPECT_EQ(watcher_.WatchedCount(), 0u);
}

// One library serves all the blocks. Each block creates its own object, which picks up the script
// written just before it and is released at the end of the block.
TEST_F(PosixLibraryLoaderTest, EventConnectionFailsWhereTheDriverRefuses) {
  auto library = LoadPlugin("scripted_driver");
  ASSERT_NE(library, nullptr);

  {
    auto driver = CreateDriver(*library);
    ASSERT_NE(driver, nullptr);
    EventInterface events;
    ASSERT_TRUE(driver->FindEventInterface(events));
    EXPECT_EQ(events.interfaceId, SCRIPTED_EVENT_INTERFACE);
    EXPECT_EQ(events.typeLibrary, SCRIPTED_TYPE_LIBRARY);
    EXPECT_EQ(events.majorVersion, 1);
    EXPECT_EQ(events.minorVersion, 0);
    RecordingSink sink;
    std::uint32_t cookie = 0;
    // A copy with just the interface id changed, so the refusal must come from the id and not from
    // a missing type library or version.
    EventInterface other = events;
    other.interfaceId = OTHER_ID;
    EXPECT_FALSE(driver->Advise(other, sink, cookie));
  }

  Script("no-events\n");
  {
    auto driver = CreateDriver(*library);
    ASSERT_NE(driver, nullptr);
    EventInterface events;
    EXPECT_FALSE(driver->FindEventInterface(events));
  }

  // The event interface is still found under this script; the connection itself is what the driver
  // turns down.
  Script("fail advise 0x80040200\n");
  {
    auto driver = CreateDriver(*library);
    ASSERT_NE(driver, nullptr);
    EventInterface events;
    ASSERT_TRUE(driver->FindEventInterface(events));
    RecordingSink sink;
    std::uint32_t cookie = 0;
    EXPECT_FALSE(driver->Advise(events, sink, cookie));
  }

  // A refused disconnection leaves the sink connected, and its events still arrive safely.
  Script(
      "fail unadvise 0x80004005\n"
      "on method 40: 2 3\n");
  {
    auto driver = CreateDriver(*library);
    ASSERT_NE(driver, nullptr);
    EventInterface events;
    ASSERT_TRUE(driver->FindEventInterface(events));
    RecordingSink sink;
    std::uint32_t cookie = 0;
    ASSERT_TRUE(driver->Advise(events, sink, cookie));
    EXPECT_FALSE(driver->Unadvise(events, cookie));
    EXPECT_EQ(BatchConvert(*driver).code, 0);
    // The event fires during BatchConvert, while the sink is still in scope, and arrives although
    // Unadvise was called.
    EXPECT_EQ(sink.events, (std::vector<ReceivedEvent>{JobEvent(2, 3)}));
  }
}

TEST_F(PosixLibraryLoaderTest, CanUnloadNowIsWhatTheLibrarysExportSays) {
  struct Case {
    const char* what;
    const char* library;
    // Null means that no object is created at all: those plugins give no usable one, and the
    // assertion on CreateDriver would fail.
    const char* script;  // for the scripted driver: its object's script
    bool objectAlive;
    bool expected;
  };
  // A false answer has three sources here: an object still alive, a driver that says no even after
  // its object is gone, and a library without the export, which counts as not ready to unload.
  const Case cases[] = {
      {"no object left", "scripted_driver", "", false, true},
      {"an object still alive", "scripted_driver", "", true, false},
      {"the driver says no", "scripted_driver", "unload no", false, false},
      {"export that agrees, no factory", "no_factory_driver", nullptr, false, true},
      {"no export", "wrong_class_driver", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto library = LoadPlugin(c.library);
    ASSERT_NE(library, nullptr);
    // Declared after `library`, so that an object still alive at the end of the round is released
    // before its library.
    std::unique_ptr<DriverObject> driver;
    if (c.script != nullptr) {
      Script(c.script);
      driver = CreateDriver(*library);
      ASSERT_NE(driver, nullptr);
      if (!c.objectAlive)
        driver.reset();
    }
    EXPECT_EQ(library->CanUnloadNow(), c.expected);
  }
}

TEST_F(PosixLibraryLoaderTest, KeepLoadedLeavesTheLibraryMappedAfterItsHandleGoes) {
  // Whether the process still has the library mapped, without loading it.
  const auto isMapped = [](const std::string& path) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, but that handle counts as
    // a reference. Without the dlclose below, this check would itself keep the library mapped.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
      ::dlclose(handle);
    return handle != nullptr;
  };
  struct Case {
    const char* library;
    bool keep;
  };
  // Each library only once: one kept loaded stays so for the rest of the process.
  const Case cases[] = {{"wrong_class_driver", false}, {"no_factory_driver", true}};
  // The row that is not kept passes only if nothing else in the process still holds that library
  // open when its handle goes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    const std::string path = PluginPath(c.library);
    auto library = loader_.Load(Utf8ToWide(path));
    ASSERT_NE(library, nullptr);
    // Confirms that the check recognises the library under this path; otherwise a false answer
    // after the reset would mean nothing.
    EXPECT_TRUE(isMapped(path));
    if (c.keep)
      library->KeepLoaded();
    library.reset();
    EXPECT_EQ(isMapped(path), c.keep);
  }
}

}  // namespace
}  // namespace quillet_test
