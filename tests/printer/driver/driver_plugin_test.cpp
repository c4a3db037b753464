// The PDF printer's driver plugin, loaded as the module loads it (the real POSIX library loader,
// with a poll loop of the test's own watching the plugin's descriptor): its properties and the
// user's settings file, job streams fed straight to its listener, and whole conversions through
// a private cupsd whose queue uses the real backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "common/text_conversion.h"
#include "platform/posix/library_loader_posix.h"
#include "platform/posix/user_settings_posix.h"
#include "protocol/dispids.h"
#include "spool/job_stream.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/hostile_pdf.h"
#include "support/named_case.h"
#include "support/private_cupsd.h"
#include "support/sample_pdf.h"
#include "support/scoped_env.h"

namespace quillet_test {
namespace {

using namespace std::chrono_literals;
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
using quillet_protocol::DRIVER_CLASS_ID;
using quillet_protocol::DRIVER_INTERFACE_ID;
namespace id = quillet_protocol::dispid;

// The HRESULT codes a driver call can report. They are written as their usual unsigned bit
// patterns and cast, because DispatchOutcome carries a signed 32-bit code: 0x80004005 compares as
// -2147467259.
constexpr std::int32_t E_FAIL_CODE = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t E_INVALIDARG_CODE = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t E_UNEXPECTED_CODE = static_cast<std::int32_t>(0x8000FFFFu);
constexpr std::int32_t MEMBER_NOT_FOUND = static_cast<std::int32_t>(0x80020003u);
constexpr std::int32_t TYPE_MISMATCH = static_cast<std::int32_t>(0x80020005u);
constexpr std::int32_t OVERFLOW_CODE = static_cast<std::int32_t>(0x8002000Au);
constexpr std::int32_t BAD_PARAM_COUNT = static_cast<std::int32_t>(0x8002000Eu);

// PRINTER is the display name passed to BEGIN_SESSION. QUEUE is the same name with its spaces
// turned into underscores, since a CUPS queue name cannot hold spaces; it also names the
// listener's folder below the spool directory. Change one and the other has to follow.
constexpr char16_t PRINTER[] = u"Corvane PDF Printer";
constexpr char QUEUE[] = "Corvane_PDF_Printer";

// ---- Files and PDFs -------------------------------------------------------------------------

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  // With an error code given, a folder that is missing yields an empty list instead of an
  // exception. Tests that expect no entries therefore pass whether the folder is empty or gone.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare the whole list with a literal one.
  std::sort(names.begin(), names.end());
  return names;
}

// What pdfinfo says about a PDF: its page count and its first page's size in points.
struct PdfInfo {
  // The count stays at -1 when pdfinfo fails or prints no page line, so it cannot match a page
  // count that a test expects.
  int pages = -1;
  double width = 0;
  double height = 0;
  std::string raw;
};

// Runs pdfinfo and picks the values out of its standard output only. The text of both streams is
// kept in `raw`, which ExpectPdf prints when a check fails, so that pdfinfo's own complaint shows
// up in the test log.
PdfInfo ReadPdfInfo(const std::string& path) {
  PdfInfo info;
  const ChildResult result = RunChild("/usr/bin/pdfinfo", {path});
  info.raw = result.out + result.err;
  if (result.exitStatus != 0)
    return info;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // The number starts after the six characters of the label, and atoi skips the padding blanks.
    // The size line is read the same way from offset 10, and the unit and paper name behind the
    // two numbers are left unread.
    if (line.starts_with("Pages:"))
      info.pages = std::atoi(line.c_str() + 6);
    if (line.starts_with("Page size:"))
      std::sscanf(line.c_str() + 10, "%lf x %lf", &info.width, &info.height);
  }
  return info;
}

// Checks what pdfinfo reads from the PDF at `path`.
void ExpectPdf(const std::string& path, int pages, double width, double height) {
  const PdfInfo info = ReadPdfInfo(path);
  EXPECT_EQ(info.pages, pages) << info.raw;
  // Half a point of tolerance absorbs the rounding between millimetres and points, yet still tells
  // A4 (595.28 wide) from letter (612 wide).
  EXPECT_NEAR(info.width, width, 0.5) << info.raw;
  EXPECT_NEAR(info.height, height, 0.5) << info.raw;
}

// The owner put into hand-fed job streams. An account without a passwd entry, as can happen in a
// container, falls back to "root".
std::string CurrentUser() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : "root";
}

// ---- The host side ----------------------------------------------------------------------------

// The run loop's stand-in: polls the watched descriptors and calls their callbacks.
class PollWatcher : public quillet_core::posix::FdWatcher {
 public:
  bool Watch(int fd, std::function<void()> ready) override {
    // A second watch on the same descriptor replaces the first callback, so a descriptor has one
    // callback at a time.
    watches_[fd] = std::move(ready);
    return true;
  }
  void Unwatch(int fd) override { watches_.erase(fd); }
  std::size_t count() const { return watches_.size(); }

  // Dispatches readable descriptors until `done` holds (true) or `limit` has passed (false).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    // The steady clock keeps the limit right even if the system time is set during a test.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the first wait and again after each round, so one that
    // already holds dispatches nothing. Rounds last at most 50 ms, which lets the loop notice
    // changes made by another thread, such as JobSender's done flag, although no descriptor wakes
    // it.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      RunOnce(50);
    }
    return true;
  }

  // Waits up to `timeoutMs` once and dispatches what is readable.
  void RunOnce(int timeoutMs) {
    // The descriptors are copied out first because callbacks change watches_, and walking the map
    // while an entry is erased would use a dead iterator.
    std::vector<pollfd> fds;
    for (const auto& [fd, ready] : watches_)
      fds.push_back(pollfd{fd, POLLIN, 0});
    // With nothing to watch, the time is slept away rather than skipped. Otherwise RunUntil would
    // spin at full speed after the driver has unwatched its listener, as happens when a session
    // ends inside an event.
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      return;
    }
    // A timeout and an interrupted poll are treated alike: nothing is dispatched, and RunUntil
    // simply comes round again until its limit.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
      return;
    for (const pollfd& p : fds) {
      // Any reported condition leads to a call, not just readable data. Hang-up and error are
      // reported by poll unasked, and the callback has to see them to notice a closed peer.
      if (p.revents == 0)
        continue;
      // A callback may unwatch descriptors, its own included.
      const auto found = watches_.find(p.fd);
      // The list was made before the callbacks ran, so a descriptor in it may have been unwatched
      // by an earlier callback of this same round. It must then be skipped.
      if (found == watches_.end())
        continue;
      // The callback is copied before the call: if it unwatches its own descriptor, the map
      // destroys the stored function, and running that one would mean running code whose captures
      // are already gone.
      const std::function<void()> ready = found->second;
      ready();
    }
  }

 private:
  std::map<int, std::function<void()>> watches_;
};

// One event as the module's sink receives it.
struct Event {
  // Equality covers the event's number and its job, so comparing two vectors of events checks
  // kind, job, order and count in one step.
  std::int32_t dispid;
  std::int32_t jobId;
  friend bool operator==(const Event&, const Event&) = default;
};

// googletest finds this by argument-dependent lookup and uses it when a comparison fails; without
// it an event would be shown as raw bytes.
void PrintTo(const Event& e, std::ostream* out) {
  *out << "{" << e.dispid << ", job " << e.jobId << "}";
}

// Records every event; `react` runs on each, as the module's handlers would.
class RecordingSink : public EventSink {
 public:
  std::int32_t Invoke(std::int32_t dispid, std::span<const DispatchValue> args) override {
    // The events under test carry one 32-bit job id. Anything else is recorded with -999, so that
    // a wrong argument list shows up as a mismatch in the expected events instead of ending the
    // test with a bad variant access.
    const auto* jobId = args.size() == 1 ? std::get_if<std::int32_t>(&args[0]) : nullptr;
    // The event is stored before `react` runs, so a handler that calls back into the driver, and
    // perhaps sets off further events, still leaves them in the order in which they arrived.
    events.push_back(Event{dispid, jobId != nullptr ? *jobId : -999});
    if (react)
      react(events.back());
    return 0;
  }
  bool Has(std::int32_t dispid) const {
    return std::any_of(events.begin(), events.end(),
                       [&](const Event& e) { return e.dispid == dispid; });
  }
  // True once any job in the record has ended. A test that runs a second job must clear `events`
  // first, or its wait is over before the job begins.
  bool Ended() const { return Has(id::EVENT_JOB_FINISHED) || Has(id::EVENT_JOB_CANCELLED); }

  // Filled by Invoke in order of arrival; tests read it directly and may clear it between jobs.
  std::vector<Event> events;
  std::function<void(const Event&)> react;
};

// The events of a job whose PDF of `pages` pages was written (with 8 first for in-memory).
std::vector<Event> WrittenJob(std::int32_t jobId, int pages, bool inMemory = false) {
  // Builds the full expected sequence. For three pages it is start, three page events and finish,
  // five in all; an in-memory job has the data event between the last page and the finish, which
  // makes six.
  std::vector<Event> events{{id::EVENT_START_DOC_POST, jobId}};
  for (int i = 0; i < pages; ++i)
    events.push_back({id::EVENT_PAGE_PRINTED, jobId});
  if (inMemory)
    events.push_back({id::EVENT_JOB_DATA, jobId});
  events.push_back({id::EVENT_JOB_FINISHED, jobId});
  return events;
}

// The built plugin.
std::string PluginPath() {
  return TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/libquillet-driver.so";
}

// The plugin loaded through the real loader, one object of it with the recording sink advised,
// and the user's configuration and the listener spool in folders of the test's own.
class DriverPluginTest : public ::testing::Test {
 protected:
  // Both variables point into the test's own folders before SetUp loads the plugin, so neither the
  // user's real settings nor a real listener folder is touched. The initialisers depend on the
  // order of the members below: folders, then variables, then the watcher that the loader is
  // given.
  DriverPluginTest()
      : config_("XDG_CONFIG_HOME", configDir_.path()),
        spool_("QUILLET_SPOOL_DIR", spoolDir_.path()),
        loader_(watcher_) {}

  // Each step needs the one before: library, object, event interface, advise. A failed ASSERT
  // leaves this method only, so a fixture that extends it has to test HasFatalFailure before it
  // uses driver_.
  void SetUp() override {
    library_ = loader_.Load(Utf8ToWide(PluginPath()));
    ASSERT_NE(library_, nullptr) << PluginPath();
    driver_ = library_->CreateObject(DRIVER_CLASS_ID, DRIVER_INTERFACE_ID);
    ASSERT_NE(driver_, nullptr);
    ASSERT_TRUE(driver_->FindEventInterface(events_));
    ASSERT_TRUE(driver_->Advise(events_, sink_, cookie_));
  }

  void TearDown() override {
    // The object may be gone already, because a test released it or because SetUp stopped or
    // skipped early; googletest still runs TearDown in those cases.
    if (driver_ != nullptr)
      driver_->Unadvise(events_, cookie_);
    // The object goes before the library, since its code, destructor included, lives in the loaded
    // module.
    driver_.reset();
    library_.reset();
  }

  // All calls of the fixture's object go through here. Method, Put and Get only fix the dispatch
  // kind and the shape of the arguments, while tests of refused calls use it directly to pair an
  // id with the wrong kind.
  DispatchOutcome Call(std::int32_t dispid, DispatchKind kind, std::vector<DispatchValue> args) {
    return driver_->Invoke(dispid, kind, args);
  }
  DispatchOutcome Method(std::int32_t dispid, std::vector<DispatchValue> args = {}) {
    return Call(dispid, DispatchKind::Method, std::move(args));
  }
  DispatchOutcome Put(std::int32_t dispid, DispatchValue value) {
    return Call(dispid, DispatchKind::PropertyPut, {std::move(value)});
  }
  DispatchOutcome Get(std::int32_t dispid) { return Call(dispid, DispatchKind::PropertyGet, {}); }

  // Method 27 for the test's printer.
  void BeginSession() {
    const DispatchOutcome begun = Method(id::BEGIN_SESSION, {std::u16string(PRINTER)});
    ASSERT_FALSE(begun.Failed()) << quillet_common::WideToUtf8(begun.errorDescription);
    ASSERT_EQ(watcher_.count(), 1u);
  }

  // Puts the output file and applies the settings put so far.
  void OutputTo(const std::string& path) {
    // An empty path is accepted too and means that no output file is set. The apply call is what
    // makes the value count for the jobs that follow, together with any other property put before
    // it.
    ASSERT_FALSE(Put(id::OUTPUT_FILE, Utf8ToWide(path)).Failed());
    ASSERT_FALSE(Method(id::APPLY_SETTINGS).Failed());
  }

  // Every byte of the job's in-memory PDF, fetched with 124 in pieces of `piece` bytes.
  std::string FetchAll(std::int32_t jobId, std::int32_t piece) {
    std::string pdf;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(piece));
    // The bound ends the test if the driver kept handing out data without end; a sound job stops
    // earlier, at the first call that returns no bytes.
    for (int round = 0; round < 100000; ++round) {
      const DispatchOutcome got =
          Method(id::JOB_DATA, {jobId, ByteBufferRef{buffer.data(), piece}, piece});
      EXPECT_FALSE(got.Failed());
      const auto* count = std::get_if<std::int32_t>(&got.result);
      // A failed call leaves no integer in the result, so it ends the loop just as a count of zero
      // does. The count, not the size of the piece, says how much of the buffer is valid, which
      // matters for the last piece.
      if (count == nullptr || *count <= 0)
        break;
      pdf.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(*count));
    }
    return pdf;
  }

  TempDir configDir_;
  TempDir spoolDir_;
  TempDir work_;
  ScopedEnv config_;
  ScopedEnv spool_;
  PollWatcher watcher_;
  quillet_core::posix::PosixLibraryLoader loader_;
  std::unique_ptr<DriverLibrary> library_;
  std::unique_ptr<DriverObject> driver_;
  EventInterface events_;
  RecordingSink sink_;
  std::uint32_t cookie_ = 0;
};

// ---- Loading ----------------------------------------------------------------------------------

TEST_F(DriverPluginTest, HandsOutObjectsOnlyForItsClassAndInterface) {
  GuidBytes other = DRIVER_CLASS_ID;
  // One flipped bit is enough to make an unknown id. The same value then serves as an unknown
  // interface id, so each of the two refusals has one wrong argument and one right one.
  other[0] ^= 1;
  EXPECT_EQ(library_->CreateObject(other, DRIVER_INTERFACE_ID), nullptr);
  EXPECT_EQ(library_->CreateObject(DRIVER_CLASS_ID, other), nullptr);
  EXPECT_NE(library_->CreateObject(DRIVER_CLASS_ID, DRIVER_INTERFACE_ID), nullptr);
}

TEST_F(DriverPluginTest, PublishesItsEventInterfaceAndRefusesOthers) {
  EXPECT_EQ(events_.majorVersion, 1);
  EXPECT_EQ(events_.minorVersion, 0);
  EXPECT_NE(events_.interfaceId, events_.typeLibrary);
  EXPECT_NE(events_.interfaceId, DRIVER_INTERFACE_ID);
  EventInterface wrong = events_;
  // The interface id differs in its last byte only, which shows that all of it is compared and not
  // just a leading part.
  wrong.interfaceId[15] ^= 1;
  RecordingSink other;
  std::uint32_t cookie = 0;
  EXPECT_FALSE(driver_->Advise(wrong, other, cookie));
  // The fixture advised once, so a cookie 100 higher stands for one that was not handed out.
  EXPECT_FALSE(driver_->Unadvise(events_, cookie_ + 100));
}

TEST_F(DriverPluginTest, AgreesToUnloadOnlyOnceNoObjectLives) {
  // The fixture's object and a second one are released in turn. The answer must change with the
  // last of them, so the first release alone has to leave it at false.
  EXPECT_FALSE(library_->CanUnloadNow());
  auto second = library_->CreateObject(DRIVER_CLASS_ID, DRIVER_INTERFACE_ID);
  driver_.reset();
  EXPECT_FALSE(library_->CanUnloadNow());
  second.reset();
  EXPECT_TRUE(library_->CanUnloadNow());
}

TEST_F(DriverPluginTest, ReleasingTheObjectUnwatchesItsListener) {
  BeginSession();
  EXPECT_EQ(watcher_.count(), 1u);
  // The object is dropped without ending the session first, so its destruction alone has to take
  // the listener down.
  driver_.reset();
  EXPECT_EQ(watcher_.count(), 0u);
  // Its socket is gone from the listener folder too.
  EXPECT_EQ(Entries(spoolDir_.path() + "/" + QUEUE), std::vector<std::string>{});
}

// ---- Properties ---------------------------------------------------------------------------------

struct PropertyCase {
  // One property with its default, a value to put and the value to read back. The two last differ
  // in type where the put value has the other integer width.
  std::int32_t dispid;
  DispatchValue defaultValue;
  DispatchValue put;       // a value of the property's own type
  DispatchValue expected;  // what a get returns after the put
};

void PrintTo(const PropertyCase& c, std::ostream* out) {
  // The names stand in the order of DispatchValue's alternatives, because the variant's index
  // selects one. A new alternative needs a name here, or the index runs past the array.
  static const char* const TYPES[] = {"EMPTY", "I2", "I4", "BOOL", "BSTR", "BUF"};
  *out << "property " << c.dispid << " put as " << TYPES[c.put.index()];
}

class DriverPropertyTest : public DriverPluginTest,
                           public ::testing::WithParamInterface<PropertyCase> {};

// No session is open in these tests: properties are held by the object itself and can be put and
// read before BEGIN_SESSION.
TEST_P(DriverPropertyTest, GetReturnsWhatWasPutWithTheTypeOfTheProperty) {
  const PropertyCase& c = GetParam();
  ASSERT_FALSE(Put(c.dispid, c.put).Failed());
  const DispatchOutcome got = Get(c.dispid);
  ASSERT_FALSE(got.Failed());
  // Variants compare their active alternative before the value, so a 16-bit 1000 does not equal a
  // 32-bit 1000. The check therefore covers the type as well as the number.
  EXPECT_EQ(got.result, c.expected);
}

TEST_P(DriverPropertyTest, ResetBringsTheDefaultBack) {
  const PropertyCase& c = GetParam();
  // The default is checked before any put too, so the table's default is tested on a fresh object
  // as well as after the reset.
  EXPECT_EQ(Get(c.dispid).result, c.defaultValue);
  ASSERT_FALSE(Put(c.dispid, c.put).Failed());
  const DispatchOutcome reset = Method(id::RESET_SETTINGS);
  EXPECT_EQ(reset.result, DispatchValue(VariantBool{true}));
  EXPECT_EQ(Get(c.dispid).result, c.defaultValue);
}

// Lengths are in tenths of a millimetre: 2159 by 2794 is 215.9 by 279.4 mm, which is 612 by 792
// points. The put values differ from the defaults, so a put that was ignored would be noticed. In
// the last two rows a 16-bit 1000 comes back as 32 bits, and a 32-bit 4 comes back as 16 bits.
INSTANTIATE_TEST_SUITE_P(
    AllProperties, DriverPropertyTest,
    ::testing::Values(
        PropertyCase{id::PAPER_CODE, std::int16_t{1}, std::int16_t{256}, std::int16_t{256}},
        PropertyCase{id::PAPER_WIDTH, 2159, 2100, 2100},
        PropertyCase{id::PAPER_HEIGHT, 2794, 2970, 2970},
        PropertyCase{id::ORIENTATION, std::int16_t{0}, std::int16_t{2}, std::int16_t{2}},
        PropertyCase{id::OUTPUT_FILE, std::u16string(), std::u16string(u"/tmp/out \u00e9.pdf"),
                     std::u16string(u"/tmp/out \u00e9.pdf")},
        PropertyCase{id::MARGIN_HORIZONTAL, std::int16_t{0}, std::int16_t{-7}, std::int16_t{-7}},
        PropertyCase{id::MARGIN_VERTICAL, std::int16_t{0}, std::int16_t{150}, std::int16_t{150}},
        PropertyCase{id::OPTION_60, 0, 147, 147}, PropertyCase{id::SCALE_OPTION, 0, 3, 3},
        PropertyCase{id::SCALE_PERCENTAGE, 100, 50, 50},
        PropertyCase{id::SCALE_ROWS, std::int16_t{1}, std::int16_t{2}, std::int16_t{2}},
        PropertyCase{id::SCALE_COLUMNS, std::int16_t{1}, std::int16_t{3}, std::int16_t{3}},
        PropertyCase{id::FIT_PAPER_CODE, std::int16_t{1}, std::int16_t{256}, std::int16_t{256}},
        PropertyCase{id::FIT_PAPER_WIDTH, 2159, 1480, 1480},
        PropertyCase{id::FIT_PAPER_HEIGHT, 2794, 2100, 2100},
        PropertyCase{id::OPTION_123, VariantBool{false}, VariantBool{true}, VariantBool{true}},
        PropertyCase{id::IN_MEMORY_OUTPUT, VariantBool{false}, VariantBool{true},
                     VariantBool{true}},
        // Numbers of the other integer type are taken as they are.
        PropertyCase{id::PAPER_WIDTH, 2159, std::int16_t{1000}, 1000},
        PropertyCase{id::SCALE_ROWS, std::int16_t{1}, 4, std::int16_t{4}}));

struct RefusedCall {
  // A short label for the case, followed by the call to make and the code it must fail with.
  const char* name;
  std::int32_t dispid;
  DispatchKind kind;
  std::vector<DispatchValue> args;
  std::int32_t code;
};

using quillet_test::PrintTo;

class DriverRefusedCallTest : public DriverPluginTest,
                              public ::testing::WithParamInterface<RefusedCall> {};

TEST_P(DriverRefusedCallTest, FailsWithTheCodeAndLeavesTheValue) {
  const RefusedCall& c = GetParam();
  // The value is read first so that a refused put can be shown to have changed nothing. For ids
  // that are methods or unknown this read fails itself, and the comparison further down is left
  // out.
  const DispatchOutcome before = Get(c.dispid);
  const DispatchOutcome outcome = Call(c.dispid, c.kind, c.args);
  EXPECT_EQ(outcome.code, c.code);
  // A failed call must hand back an empty result, so that a caller cannot take a leftover value
  // for an answer.
  EXPECT_EQ(outcome.result, DispatchValue());
  if (!before.Failed()) {
    EXPECT_EQ(Get(c.dispid).result, before.result);
  }
}

// The fixture opens no session, which is what makes the last two cases fail with E_UNEXPECTED.
// 70000 is above the 16-bit maximum of 32767. The path with a zero is given its length, 8, because
// a string built from the literal alone would end at the zero and be an ordinary path.
INSTANTIATE_TEST_SUITE_P(
    Errors, DriverRefusedCallTest,
    ::testing::Values(
        RefusedCall{"TextIntoPaperCode",
                    id::PAPER_CODE,
                    DispatchKind::PropertyPut,
                    {std::u16string(u"1")},
                    TYPE_MISMATCH},
        RefusedCall{
            "NumberIntoOutputFile", id::OUTPUT_FILE, DispatchKind::PropertyPut, {5}, TYPE_MISMATCH},
        RefusedCall{
            "TooLargeForI2", id::SCALE_ROWS, DispatchKind::PropertyPut, {70000}, OVERFLOW_CODE},
        RefusedCall{"PathWithZero",
                    id::OUTPUT_FILE,
                    DispatchKind::PropertyPut,
                    {std::u16string(u"/tmp/a\0b", 8)},
                    E_INVALIDARG_CODE},
        RefusedCall{
            "PutWithoutValue", id::PAPER_WIDTH, DispatchKind::PropertyPut, {}, BAD_PARAM_COUNT},
        RefusedCall{
            "GetWithArgument", id::PAPER_WIDTH, DispatchKind::PropertyGet, {1}, BAD_PARAM_COUNT},
        RefusedCall{"UnknownProperty", 11, DispatchKind::PropertyGet, {}, MEMBER_NOT_FOUND},
        RefusedCall{
            "PropertyCalledAsMethod", id::PAPER_CODE, DispatchKind::Method, {}, MEMBER_NOT_FOUND},
        RefusedCall{"MethodReadAsProperty",
                    id::APPLY_SETTINGS,
                    DispatchKind::PropertyGet,
                    {},
                    MEMBER_NOT_FOUND},
        RefusedCall{
            "ApplyWithArgument", id::APPLY_SETTINGS, DispatchKind::Method, {1}, BAD_PARAM_COUNT},
        RefusedCall{
            "JobDataWithTwoArguments", id::JOB_DATA, DispatchKind::Method, {1, 2}, BAD_PARAM_COUNT},
        RefusedCall{"BeginWithNumber", id::BEGIN_SESSION, DispatchKind::Method, {1}, TYPE_MISMATCH},
        RefusedCall{"BeginWithEmptyName",
                    id::BEGIN_SESSION,
                    DispatchKind::Method,
                    {std::u16string()},
                    E_INVALIDARG_CODE},
        RefusedCall{"ClaimWithoutSession",
                    id::CLAIM_JOBS,
                    DispatchKind::Method,
                    {VariantBool{true}},
                    E_UNEXPECTED_CODE},
        RefusedCall{"ConvertWithoutSession",
                    id::BATCH_CONVERT,
                    DispatchKind::Method,
                    {std::u16string(u"/etc/hostname")},
                    E_UNEXPECTED_CODE}));

TEST_F(DriverPluginTest, BatchConvertOfAMissingFileFailsNamingIt) {
  BeginSession();
  const std::string missing = work_.path() + "/no such file.pdf";
  const DispatchOutcome outcome = Method(id::BATCH_CONVERT, {Utf8ToWide(missing)});
  EXPECT_EQ(outcome.code, E_FAIL_CODE);
  EXPECT_NE(quillet_common::WideToUtf8(outcome.errorDescription).find(missing), std::string::npos)
      << quillet_common::WideToUtf8(outcome.errorDescription);
  EXPECT_TRUE(sink_.events.empty());
}

// ---- The settings file ------------------------------------------------------------------------

class DriverSettingsFileTest : public DriverPluginTest {
 protected:
  // The file is named after the printer's display name with its spaces, unlike the queue folder,
  // and lies below the XDG_CONFIG_HOME that the fixture sets.
  std::string SettingsFile() const {
    return configDir_.path() + "/quillet/Corvane PDF Printer.conf";
  }
};

TEST_F(DriverSettingsFileTest, ApplyStoresOneLinePerPropertyUnderThePrintersKey) {
  BeginSession();
  ASSERT_FALSE(Put(id::PAPER_CODE, std::int16_t{256}).Failed());
  ASSERT_FALSE(Put(id::PAPER_WIDTH, 2100).Failed());
  ASSERT_FALSE(Put(id::OPTION_60, 147).Failed());
  // The value holds one backslash and one real line break. In the file they become two backslashes
  // and a backslash with n, which keeps the value on a single line.
  ASSERT_FALSE(Put(id::OUTPUT_FILE, std::u16string(u"/tmp/a\\b\nc.pdf")).Failed());
  ASSERT_FALSE(Put(id::IN_MEMORY_OUTPUT, VariantBool{true}).Failed());
  const DispatchOutcome applied = Method(id::APPLY_SETTINGS);
  EXPECT_EQ(applied.result, DispatchValue(VariantBool{true}));

  // The whole text is compared, so the order of the lines is part of the format, and properties
  // that were not put are stored with their defaults.
  EXPECT_EQ(ReadFile(SettingsFile()),
            "paper-code=256\n"
            "paper-width=2100\n"
            "paper-height=2794\n"
            "orientation=0\n"
            "output-file=/tmp/a\\\\b\\nc.pdf\n"
            "margin-horizontal=0\n"
            "margin-vertical=0\n"
            "option-60=147\n"
            "scale-option=0\n"
            "scale-percentage=100\n"
            "scale-rows=1\n"
            "scale-columns=1\n"
            "fit-paper-code=1\n"
            "fit-paper-width=2159\n"
            "fit-paper-height=2794\n"
            "option-123=false\n"
            "in-memory-output=true\n");
  struct stat info {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DriverSettingsFileTest, ApplyRewritesTheFileOnlyWhenItsTextChanges) {
  BeginSession();
  ASSERT_FALSE(Put(id::ORIENTATION, std::int16_t{2}).Failed());
  ASSERT_FALSE(Method(id::APPLY_SETTINGS).Failed());
  struct stat first {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &first), 0);
  // The same values again: the file, replaced by renaming, would be a new one.
  EXPECT_EQ(Method(id::APPLY_SETTINGS).result, DispatchValue(VariantBool{true}));
  struct stat same {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &same), 0);
  // An equal inode number shows that the file was left alone; comparing the content could not tell
  // that from a rewrite with the same text.
  EXPECT_EQ(same.st_ino, first.st_ino);

  ASSERT_FALSE(Put(id::ORIENTATION, std::int16_t{1}).Failed());
  EXPECT_EQ(Method(id::APPLY_SETTINGS).result, DispatchValue(VariantBool{true}));
  struct stat changed {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &changed), 0);
  // The new file is made while the old one still exists, so the two cannot share an inode number.
  EXPECT_NE(changed.st_ino, first.st_ino);
  EXPECT_NE(ReadFile(SettingsFile()).find("orientation=1\n"), std::string::npos);
}

// The module empties the key at its exit; the next run's values go into that same file.
TEST_F(DriverSettingsFileTest, ApplyFillsAnEmptiedFileInPlace) {
  BeginSession();
  ASSERT_FALSE(Put(id::ORIENTATION, std::int16_t{2}).Failed());
  ASSERT_FALSE(Method(id::APPLY_SETTINGS).Failed());
  quillet_core::posix::PosixUserSettings store;
  ASSERT_TRUE(store.EmptyKey(u"Software\\Corvane PDF Printer"));
  struct stat emptied {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &emptied), 0);
  ASSERT_EQ(emptied.st_size, 0);

  ASSERT_FALSE(Put(id::ORIENTATION, std::int16_t{1}).Failed());
  EXPECT_EQ(Method(id::APPLY_SETTINGS).result, DispatchValue(VariantBool{true}));
  struct stat filled {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &filled), 0);
  EXPECT_EQ(filled.st_ino, emptied.st_ino);
  EXPECT_EQ(filled.st_mode & 0777, 0600u);
  const std::string text = ReadFile(SettingsFile());
  EXPECT_EQ(text.rfind("paper-code=1\n", 0), 0u) << text;
  EXPECT_NE(text.find("orientation=1\n"), std::string::npos) << text;
  EXPECT_EQ(static_cast<off_t>(text.size()), filled.st_size);
}

TEST_F(DriverSettingsFileTest, ApplyReplacesTheKeysValuesAndKeepsCommentsAndSubkeys) {
  std::filesystem::create_directories(configDir_.path() + "/quillet");
  { std::ofstream(SettingsFile()) << "# kept\npaper-code=9\nstale=1\n[Sub]\npaper-code=5\n"; }
  // Opening the session loads the stored paper-code=9, which would go back into the file with the
  // next apply. The reset right after it puts the defaults in place.
  BeginSession();
  ASSERT_FALSE(Method(id::RESET_SETTINGS).Failed());
  ASSERT_FALSE(Put(id::ORIENTATION, std::int16_t{2}).Failed());
  ASSERT_FALSE(Method(id::APPLY_SETTINGS).Failed());
  const std::string text = ReadFile(SettingsFile());
  EXPECT_NE(text.find("orientation=2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("stale=1"), std::string::npos) << text;
  EXPECT_EQ(text.find("paper-code=9"), std::string::npos) << text;
  // The comment and the subkey must follow each other directly, so the replaced lines leave no
  // gap. The subkey's own paper-code=5 stays, although the key's line of the same name has gone.
  EXPECT_NE(text.find("# kept\n[Sub]\npaper-code=5\n"), std::string::npos) << text;
}

TEST_F(DriverSettingsFileTest, ANewSessionStartsFromTheStoredValuesUntilTheKeyIsEmptied) {
  BeginSession();
  ASSERT_FALSE(Put(id::SCALE_OPTION, 2).Failed());
  ASSERT_FALSE(Put(id::SCALE_PERCENTAGE, 50).Failed());
  const std::u16string strange = u"/tmp/x\\n\n\u00e9.pdf";
  ASSERT_FALSE(Put(id::OUTPUT_FILE, strange).Failed());
  ASSERT_FALSE(Method(id::APPLY_SETTINGS).Failed());
  ASSERT_FALSE(Method(id::END_SESSION).Failed());

  auto second = library_->CreateObject(DRIVER_CLASS_ID, DRIVER_INTERFACE_ID);
  ASSERT_NE(second, nullptr);
  const std::vector<DispatchValue> printer{std::u16string(PRINTER)};
  ASSERT_FALSE(second->Invoke(id::BEGIN_SESSION, DispatchKind::Method, printer).Failed());
  EXPECT_EQ(second->Invoke(id::SCALE_OPTION, DispatchKind::PropertyGet, {}).result,
            DispatchValue(2));
  EXPECT_EQ(second->Invoke(id::SCALE_PERCENTAGE, DispatchKind::PropertyGet, {}).result,
            DispatchValue(50));
  EXPECT_EQ(second->Invoke(id::OUTPUT_FILE, DispatchKind::PropertyGet, {}).result,
            DispatchValue(strange));
  second.reset();

  // What the module does at exit: the key's values go, and the next session has the defaults.
  quillet_core::posix::PosixUserSettings store;
  ASSERT_TRUE(store.EmptyKey(u"Software\\Corvane PDF Printer"));
  BeginSession();
  EXPECT_EQ(Get(id::SCALE_OPTION).result, DispatchValue(0));
  EXPECT_EQ(Get(id::OUTPUT_FILE).result, DispatchValue(std::u16string()));
}

TEST_F(DriverSettingsFileTest, ApplyThatCannotStoreSaysSoAndStillSucceeds) {
  // The configuration folder is a file: nothing can be stored below it.
  const std::string blocker = work_.Write("not-a-folder", "x");
  ScopedEnv config("XDG_CONFIG_HOME", blocker);
  BeginSession();
  const DispatchOutcome applied = Method(id::APPLY_SETTINGS);
  EXPECT_FALSE(applied.Failed());
  // The result, not the error code, tells that nothing was stored: callers that only look for
  // failure carry on.
  EXPECT_EQ(applied.result, DispatchValue(VariantBool{false}));
}

// ---- Job streams fed straight to the listener -------------------------------------------------

// Sends one job's stream to the listener from a thread of its own, as the backend would.
class JobSender {
 public:
  JobSender(std::int32_t jobId, const std::string& content) {
    const std::string path = inputs_.Write("job", content);
    thread_ = std::thread([this, jobId, path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      quillet_printer::JobHeader header{jobId, CurrentUser(), "title", "", "", ::geteuid()};
      delivered_ = quillet_printer::SendJob(QUEUE, header, fd, error_);
      ::close(fd);
      done_ = true;
    });
  }
  ~JobSender() { Join(); }
  JobSender(const JobSender&) = delete;
  JobSender& operator=(const JobSender&) = delete;

  bool done() const { return done_; }
  // Waits for the sender and tells whether the listener confirmed the stream.
  bool Join() {
    if (thread_.joinable())
      thread_.join();
    return delivered_;
  }
  const std::string& error() const { return error_; }

 private:
  TempDir inputs_;
  std::thread thread_;
  // The one member read while the thread runs, hence atomic. The outcome and the error text are
  // plain, because joining the thread is what makes them safe to read.
  std::atomic<bool> done_{false};
  bool delivered_ = false;
  std::string error_;
};

// ---- The preset for launched prints ------------------------------------------------------------

// Claiming the user's jobs makes the preset in the user's lpoptions with the secret and the media
// of the applied sheet and names it in the environment; applying new settings writes it again;
// the claim's end and the session's end take it out, leaving the file as it was; a file that
// other users could read gets no preset.
class DriverLaunchPresetTest : public DriverPluginTest {
 protected:
  // HOME is switched before the plugin is loaded, so the lpoptions file it finds is the test's and
  // not the user's.
  DriverLaunchPresetTest() : home_("HOME", homeDir_.path()) {}

  void SetUp() override {
    DriverPluginTest::SetUp();
    // The folder and file get private modes explicitly, whatever the umask, since a preset is
    // written only where other users cannot read it.
    std::filesystem::create_directories(folder());
    ::chmod(folder().c_str(), 0700);
    homeDir_.Write(".cups/lpoptions", kBefore, 0600);
  }

  std::string folder() const { return homeDir_.path() + "/.cups"; }
  std::string Lpoptions() const { return ReadFile(folder() + "/lpoptions"); }
  static std::string Named(const char* variable) {
    // An unset variable and an empty one both give "". The value is copied into a string because a
    // later change of the environment can invalidate the pointer that getenv returns.
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
  }
  // The sheet takes three puts and one apply; until the apply, neither jobs nor the preset see it.
  void ApplySheet(std::int16_t code, std::int32_t width, std::int32_t height) {
    ASSERT_FALSE(Put(id::PAPER_CODE, code).Failed());
    ASSERT_FALSE(Put(id::PAPER_WIDTH, width).Failed());
    ASSERT_FALSE(Put(id::PAPER_HEIGHT, height).Failed());
    ASSERT_FALSE(Method(id::APPLY_SETTINGS).Failed());
  }

  // The text has no line feed at its end, so comparing with it later shows that the file is
  // restored to the byte and not tidied up.
  static constexpr const char* kBefore = "Dest Other x=y";
  TempDir homeDir_;
  ScopedEnv home_;
};

TEST_F(DriverLaunchPresetTest, TheClaimMakesThePresetAndItsEndRemovesIt) {
  BeginSession();
  ApplySheet(256, 2100, 2970);
  ASSERT_FALSE(Method(id::CLAIM_JOBS, {VariantBool{true}}).Failed());
  const std::string preset = Named("QUILLET_PRINT_DESTINATION");
  // rfind from position 0 is a test for a prefix. The destination is the queue's name, a slash and
  // an instance name that begins with "quillet-".
  ASSERT_EQ(preset.rfind(std::string(QUEUE) + "/quillet-", 0), 0u) << preset;
  const std::string line =
      "Dest " + preset + " quillet-job-secret=" + Named("QUILLET_JOB_SECRET") + " media=";
  EXPECT_EQ(Lpoptions().rfind(line + "iso_a4_210x297mm ", 0), 0u) << Lpoptions();
  // The preset's line goes in front of the old text, which must still stand unchanged at the end.
  EXPECT_TRUE(Lpoptions().ends_with(std::string("\n") + kBefore)) << Lpoptions();

  // A new sheet while the claim holds rewrites the line in place: the destination and the secret
  // stay the same, and only the media changes. Programs launched earlier with that name thus
  // remain valid.
  ApplySheet(1, 2159, 2794);
  EXPECT_EQ(Named("QUILLET_PRINT_DESTINATION"), preset);
  EXPECT_EQ(Lpoptions().rfind(line + "na_letter_8.5x11in ", 0), 0u) << Lpoptions();

  ASSERT_FALSE(Method(id::CLAIM_JOBS, {VariantBool{false}}).Failed());
  EXPECT_EQ(Lpoptions(), kBefore);
  EXPECT_EQ(Named("QUILLET_PRINT_DESTINATION"), "");

  // The second claim is left open on purpose, so that END_SESSION alone has to remove the preset
  // and the variable.
  ASSERT_FALSE(Method(id::CLAIM_JOBS, {VariantBool{true}}).Failed());
  EXPECT_NE(Named("QUILLET_PRINT_DESTINATION"), "");
  EXPECT_NE(Lpoptions(), kBefore);
  ASSERT_FALSE(Method(id::END_SESSION).Failed());
  EXPECT_EQ(Lpoptions(), kBefore);
  EXPECT_EQ(Named("QUILLET_PRINT_DESTINATION"), "");
}

TEST_F(DriverLaunchPresetTest, AFileOthersCanReadGetsNoSecret) {
  ::chmod(folder().c_str(), 0755);
  ::chmod((folder() + "/lpoptions").c_str(), 0644);
  BeginSession();
  ASSERT_FALSE(Method(id::CLAIM_JOBS, {VariantBool{true}}).Failed());
  EXPECT_EQ(Named("QUILLET_PRINT_DESTINATION"), "");
  EXPECT_EQ(Lpoptions(), kBefore);
  // No launch takes it out then: the listener takes its user's jobs that come without it.
  EXPECT_NE(Named("QUILLET_JOB_SECRET"), "");
}

class DriverJobTest : public DriverPluginTest {
 protected:
  void SetUp() override {
    DriverPluginTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that method only. Without this check the next
    // line would use a driver_ that may be null.
    if (HasFatalFailure())
      return;
    BeginSession();
    // The claim makes the listener's session take this user's jobs; the streams sent below carry
    // the same user in their header.
    ASSERT_FALSE(Method(id::CLAIM_JOBS, {VariantBool{true}}).Failed());
    output_ = work_.path() + "/out.pdf";
  }

  // Streams `content` as job `jobId` and runs the loop until the job's last event.
  void RunJob(std::int32_t jobId, const std::string& content) {
    JobSender sender(jobId, content);
    // Both conditions are needed: the events show that the driver is done, and the flag shows that
    // the sender has its answer. Stopping at the last event could leave the sender waiting on a
    // loop that no longer runs, and Join would hang.
    EXPECT_TRUE(watcher_.RunUntil([&] { return sink_.Ended() && sender.done(); }));
    sender.Join();
  }

  std::string output_;
};

TEST_F(DriverJobTest, ClaimedJobBecomesThePdfAtTheOutputFileWithItsEventsInOrder) {
  OutputTo(output_);
  RunJob(41, MakePdf(3));
  EXPECT_EQ(sink_.events, WrittenJob(41, 3));
  ExpectPdf(output_, 3, 612, 792);
  // Only the PDF is left in its folder: no temporary file.
  EXPECT_EQ(Entries(work_.path()), std::vector<std::string>{"out.pdf"});
}

TEST_F(DriverJobTest, PageSettingsTakeEffectOnlyWithApply) {
  OutputTo(output_);
  ASSERT_FALSE(Put(id::PAPER_CODE, std::int16_t{256}).Failed());
  ASSERT_FALSE(Put(id::PAPER_WIDTH, 2100).Failed());
  ASSERT_FALSE(Put(id::PAPER_HEIGHT, 2970).Failed());
  // The A4 values are put but not applied, so this job still comes out at 612 by 792 points.
  RunJob(42, MakePdf(1));
  ExpectPdf(output_, 1, 612, 792);

  ASSERT_FALSE(Method(id::APPLY_SETTINGS).Failed());
  // Without clearing, the finish event of job 42 would end the wait for job 43 at once.
  sink_.events.clear();
  RunJob(43, MakePdf(1));
  EXPECT_EQ(sink_.events, WrittenJob(43, 1));
  // The applied tenths of a millimetre turned into points: 2100 / 254 * 72 is 595.28, and 2970 /
  // 254 * 72 is 841.89.
  ExpectPdf(output_, 1, 595.28, 841.89);
}

TEST_F(DriverJobTest, InMemoryJobIsHandedOutInPiecesWithoutAFile) {
  // An output file is set on purpose, to show that in-memory output takes precedence and leaves
  // the file unwritten.
  OutputTo(output_);
  ASSERT_FALSE(Put(id::IN_MEMORY_OUTPUT, VariantBool{true}).Failed());
  // Both start at -1, a value the driver would not report as a size, so an event that fails to
  // arrive is told apart from a size of 0.
  std::int32_t sizeAtStart = -1;
  std::int32_t sizeAtData = -1;
  // The handler calls back into the driver from inside its own event, as it must be able to. A
  // call with no buffer and size 0 asks how many bytes are waiting: none at the start, the whole
  // PDF at the data event.
  sink_.react = [&](const Event& e) {
    // What the module asks: 124 with no buffer and size 0 when the job starts.
    if (e.dispid == id::EVENT_START_DOC_POST) {
      sizeAtStart = std::get<std::int32_t>(
          Method(id::JOB_DATA, {e.jobId, ByteBufferRef{nullptr, 0}, 0}).result);
    }
    if (e.dispid == id::EVENT_JOB_DATA) {
      sizeAtData = std::get<std::int32_t>(
          Method(id::JOB_DATA, {e.jobId, ByteBufferRef{nullptr, 0}, 0}).result);
    }
  };
  RunJob(44, MakePdf(3));
  EXPECT_EQ(sink_.events, WrittenJob(44, 3, true));
  EXPECT_EQ(sizeAtStart, 0);
  EXPECT_FALSE(Exists(output_));

  // A buffer smaller than the size given is never written beyond.
  std::vector<std::uint8_t> small(16, 0xEE);
  // The buffer is declared as 8 bytes while 16 are asked for. The smaller number wins: 8 bytes are
  // returned, and the ninth still holds its 0xEE filling.
  const DispatchOutcome first =
      Method(id::JOB_DATA, {44, ByteBufferRef{small.data(), 8}, std::int32_t{16}});
  EXPECT_EQ(first.result, DispatchValue(8));
  EXPECT_EQ(std::string(small.begin(), small.begin() + 5), "%PDF-");
  EXPECT_EQ(small[8], 0xEE);

  // Fetching goes on where the last call stopped, so this yields the PDF from byte 8 onward and
  // the first 8 bytes are put back in front. The sum must equal the size told at the data event.
  const std::string rest = FetchAll(44, 1000);
  const std::string pdf = std::string(small.begin(), small.begin() + 8) + rest;
  EXPECT_EQ(static_cast<std::int32_t>(pdf.size()), sizeAtData);
  const std::string copy = work_.Write("copy.pdf", pdf);
  ExpectPdf(copy, 3, 612, 792);
  // All handed out: nothing more, and no size either.
  EXPECT_EQ(Method(id::JOB_DATA, {44, ByteBufferRef{small.data(), 16}, 16}).result,
            DispatchValue(0));
  EXPECT_EQ(Method(id::JOB_DATA, {44, ByteBufferRef{nullptr, 0}, 0}).result, DispatchValue(0));
  // A job the driver does not know gives 0 bytes rather than an error, the same as one that has
  // been fetched to its end.
  EXPECT_EQ(Method(id::JOB_DATA, {999, ByteBufferRef{small.data(), 16}, 16}).result,
            DispatchValue(0));
}

struct FailedJobCase {
  const char* name;
  std::string content;
  std::string output;  // relative to the work folder; "" for none
  std::string reason;  // what method 125 tells after the cancel
  int pagesSeen = 0;   // page events while the stream came in, before the cancel
};

class DriverFailedJobTest : public DriverJobTest,
                            public ::testing::WithParamInterface<FailedJobCase> {};

TEST_P(DriverFailedJobTest, JobThatGivesNoPdfIsCancelled) {
  const FailedJobCase& c = GetParam();
  const std::string output = c.output.empty() ? "" : work_.path() + "/" + c.output;
  OutputTo(output);
  RunJob(45, c.content);
  std::vector<Event> expected = {{id::EVENT_START_DOC_POST, 45}};
  expected.insert(expected.end(), c.pagesSeen, Event{id::EVENT_PAGE_PRINTED, 45});
  expected.push_back({id::EVENT_JOB_CANCELLED, 45});
  EXPECT_EQ(sink_.events, expected);
  EXPECT_EQ(Entries(work_.path()), std::vector<std::string>{});
  // The reason, once, for the module to tell; no other job has one.
  const DispatchOutcome told = Method(id::JOB_FAILURE, {std::int32_t{45}});
  ASSERT_FALSE(told.Failed());
  const std::string reason = quillet_common::WideToUtf8(std::get<std::u16string>(told.result));
  EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
  EXPECT_EQ(std::get<std::u16string>(Method(id::JOB_FAILURE, {std::int32_t{45}}).result), u"");
  EXPECT_EQ(std::get<std::u16string>(Method(id::JOB_FAILURE, {std::int32_t{44}}).result), u"");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DriverFailedJobTest,
    ::testing::Values(
        FailedJobCase{"NotAPdf", "hello, world", "out.pdf", "the job's PDF could not be laid out"},
        // Its pages are told as they come in (each once the next has begun), before the
        // layout refuses it.
        FailedJobCase{"OverThePageBudget", quillet_test::ManyPagesPdf(20001), "out.pdf",
                      "the job's PDF could not be laid out: The PDF has more than "
                      "20000 pages",
                      20000},
        FailedJobCase{"NoOutputFile", MakePdf(1), "", "no output file is set"},
        FailedJobCase{"MissingFolder", MakePdf(1), "missing/out.pdf",
                      "the PDF could not be written"}));

// Appends a 4-byte big-endian length.
void AppendLength(std::string& out, std::uint32_t value) {
  // The highest byte goes first whatever the machine's own byte order: 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

TEST_F(DriverJobTest, StreamThatBreaksOffIsCancelled) {
  OutputTo(output_);
  const std::string folder = spoolDir_.path() + "/" + QUEUE;
  std::string socketPath;
  // The socket's full name is not fixed, so it is looked up by its ending in the queue's listener
  // folder. The session opened in SetUp has created it.
  for (const std::string& name : Entries(folder)) {
    if (name.ends_with(".sock"))
      socketPath = folder + "/" + name;
  }
  ASSERT_FALSE(socketPath.empty());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most one byte less than the field is copied into a zeroed struct, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The stream is put together by hand because it has to stop in the middle of a chunk: a valid
  // header, the length of the whole PDF, then only half of its bytes.
  std::string stream =
      quillet_protocol::EncodeJobHeader(46, CurrentUser(), "t", "", quillet_protocol::ROUTE_USER);
  const std::string pdf = MakePdf(1);
  AppendLength(stream, static_cast<std::uint32_t>(pdf.size()));
  stream += pdf.substr(0, pdf.size() / 2);  // the chunk and the stream end half way
  // A one-page PDF is well under a kilobyte, so one write fits into the socket's buffer and does
  // not block, although nothing reads it until the loop runs.
  ASSERT_EQ(::write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  // Waiting for the start event before closing shows that the header alone starts a job. The close
  // then ends the stream with announced bytes still missing, which must lead to a cancel.
  EXPECT_TRUE(watcher_.RunUntil([&] { return sink_.Has(id::EVENT_START_DOC_POST); }));
  ::close(fd);
  EXPECT_TRUE(watcher_.RunUntil([&] { return sink_.Ended(); }));
  EXPECT_EQ(sink_.events,
            (std::vector<Event>{{id::EVENT_START_DOC_POST, 46}, {id::EVENT_JOB_CANCELLED, 46}}));
  EXPECT_FALSE(Exists(output_));
}

TEST_F(DriverJobTest, SessionEndedFromAnEventHandlerFiresNothingMore) {
  OutputTo(output_);
  // The session ends while the driver is still inside its own start event, so it has to return to
  // code whose listener and job are already gone.
  sink_.react = [&](const Event& e) {
    if (e.dispid == id::EVENT_START_DOC_POST)
      Method(id::END_SESSION);
  };
  JobSender sender(47, MakePdf(2));
  // The wait is for the sender alone, since no final event is due. Whether the stream was
  // confirmed is left open, so the result of Join is not checked.
  EXPECT_TRUE(watcher_.RunUntil([&] { return sender.done(); }));
  sender.Join();
  // One more round gives a late event the chance to arrive before the record is compared.
  watcher_.RunOnce(100);
  EXPECT_EQ(sink_.events, (std::vector<Event>{{id::EVENT_START_DOC_POST, 47}}));
  EXPECT_EQ(watcher_.count(), 0u);
  EXPECT_FALSE(Exists(output_));
}

TEST_F(DriverJobTest, ObjectReleasedFromAnEventHandlerGoesOnceTheCallbackReturns) {
  OutputTo(output_);
  // The handler releases the last reference to the object while one of its callbacks is on the
  // stack. The object must stay usable until that callback returns and be destroyed afterwards.
  sink_.react = [&](const Event& e) {
    if (e.dispid == id::EVENT_PAGE_PRINTED)
      driver_.reset();
  };
  JobSender sender(48, MakePdf(3));
  EXPECT_TRUE(watcher_.RunUntil([&] { return sender.done(); }));
  sender.Join();
  // One page event, then nothing: the sink was let go with the object.
  EXPECT_EQ(sink_.events,
            (std::vector<Event>{{id::EVENT_START_DOC_POST, 48}, {id::EVENT_PAGE_PRINTED, 48}}));
  EXPECT_EQ(watcher_.count(), 0u);
  // This is the proof that the object was really destroyed and not just detached; library_ is
  // still held, so the module's code remains loaded for the callback's return.
  EXPECT_TRUE(library_->CanUnloadNow());
}

// ---- Through a private cupsd with the real backend --------------------------------------------

class DriverCupsTest : public DriverPluginTest {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    const std::string backend =
        ReadFile(TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/quillet-backend");
    ASSERT_FALSE(backend.empty()) << "the backend is not built";
    cupsd_.AddBackend("quillet", backend);
    ASSERT_TRUE(cupsd_.Start()) << cupsd_.ErrorLog();
    std::string error;
    ASSERT_TRUE(cupsd_.AddQueue(
        QUEUE, "Corvane PDF Printer", "quillet:/", QUILLET_DRIVER_TEST_PPD,
        {"-o", "printer-error-policy=abort-job", "-o", "printer-op-policy=authenticated"}, &error))
        << error;
    cupsd_.UseInThisProcess();
    spoolForCupsd_.emplace("QUILLET_SPOOL_DIR", cupsd_.spoolDir());
    DriverPluginTest::SetUp();
    if (HasFatalFailure())
      return;
    BeginSession();
    output_ = work_.path() + "/out.pdf";
  }

  void TearDown() override {
    // The driver is released while the variable still names the folder its socket is in, and only
    // then is the earlier value restored.
    DriverPluginTest::TearDown();
    spoolForCupsd_.reset();
  }

  // BatchConvert of `path`; its outcome, with the description in the failure message.
  DispatchOutcome Convert(const std::string& path) {
    const DispatchOutcome outcome = Method(id::BATCH_CONVERT, {Utf8ToWide(path)});
    EXPECT_FALSE(outcome.Failed()) << quillet_common::WideToUtf8(outcome.errorDescription) << "\n"
                                   << cupsd_.ErrorLog();
    return outcome;
  }

  // The job id of the first event.
  std::int32_t FirstJob() const { return sink_.events.empty() ? 0 : sink_.events[0].jobId; }

  PrivateCupsd cupsd_;
  std::optional<ScopedEnv> spoolForCupsd_;
  std::string output_;
};

struct ConversionCase {
  // What to convert, the properties to put before the apply, and the page count and first page
  // size of the resulting PDF.
  const char* name;
  bool text;  // a text file for CUPS to convert, else a 3-page PDF
  std::vector<std::pair<std::int32_t, DispatchValue>> puts;
  int pages;
  double width, height;
};

class DriverConversionTest : public DriverCupsTest,
                             public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(DriverConversionTest, BatchConvertWritesThePdfAndFiresTheJobsEventsDuringTheCall) {
  const ConversionCase& c = GetParam();
  // The form feed makes CUPS start a new page, so the text gives two pages however many lines fit
  // on a sheet.
  const std::string input = c.text ? work_.Write("two pages.txt", "first page\n\fsecond page\n")
                                   : work_.Write("three pages.pdf", MakePdf(3));
  for (const auto& [dispid, value] : c.puts)
    ASSERT_FALSE(Put(dispid, value).Failed()) << dispid;
  OutputTo(output_);

  const DispatchOutcome outcome = Convert(input);
  EXPECT_EQ(outcome.result, DispatchValue(0));
  // FirstJob gives 0 when no event came, while CUPS job ids start at 1, so this fails before the
  // comparison below could use a made-up id.
  ASSERT_GT(FirstJob(), 0);
  // The poll loop is not run in this test, so all the events must have been fired before
  // BATCH_CONVERT returned.
  EXPECT_EQ(sink_.events, WrittenJob(FirstJob(), c.pages));
  ExpectPdf(output_, c.pages, c.width, c.height);
}

// Orientation 2 swaps letter's sides to 792 by 612. The two-by-two layout has four places on a
// sheet, so the three pages fit on one, and the sheet keeps its size. Page events count sheets
// written, not pages read.
INSTANTIATE_TEST_SUITE_P(
    Settings, DriverConversionTest,
    ::testing::Values(ConversionCase{"PdfOnLetter", false, {}, 3, 612, 792},
                      ConversionCase{"TextOnLetter", true, {}, 2, 612, 792},
                      ConversionCase{"PdfOnA4",
                                     false,
                                     {{id::PAPER_CODE, std::int16_t{256}},
                                      {id::PAPER_WIDTH, 2100},
                                      {id::PAPER_HEIGHT, 2970}},
                                     3,
                                     595.28,
                                     841.89},
                      ConversionCase{"TextOnA4",
                                     true,
                                     {{id::PAPER_CODE, std::int16_t{256}},
                                      {id::PAPER_WIDTH, 2100},
                                      {id::PAPER_HEIGHT, 2970}},
                                     2,
                                     595.28,
                                     841.89},
                      ConversionCase{
                          "PdfLandscape", false, {{id::ORIENTATION, std::int16_t{2}}}, 3, 792, 612},
                      ConversionCase{"PdfTwoByTwo",
                                     false,
                                     {{id::SCALE_OPTION, 3},
                                      {id::SCALE_ROWS, std::int16_t{2}},
                                      {id::SCALE_COLUMNS, std::int16_t{2}}},
                                     1,
                                     612,
                                     792}));

TEST_F(DriverCupsTest, InMemoryBatchConvertKeepsThePdfForJobData) {
  ASSERT_FALSE(Put(id::IN_MEMORY_OUTPUT, VariantBool{true}).Failed());
  OutputTo(output_);
  const DispatchOutcome outcome = Convert(work_.Write("in.pdf", MakePdf(3)));
  EXPECT_EQ(outcome.result, DispatchValue(0));
  ASSERT_GT(FirstJob(), 0);
  EXPECT_EQ(sink_.events, WrittenJob(FirstJob(), 3, true));
  EXPECT_FALSE(Exists(output_));
  // The PDF outlives the call that made it, so it can be fetched after the conversion has
  // returned.
  const std::string pdf = FetchAll(FirstJob(), 32768);
  ExpectPdf(work_.Write("copy.pdf", pdf), 3, 612, 792);
}

TEST_F(DriverCupsTest, JobPrintedByAnotherProgramArrivesThroughTheWatchedDescriptor) {
  // The job comes from another client and not from BATCH_CONVERT, so the driver takes it only
  // because the user's jobs are claimed.
  ASSERT_FALSE(Method(id::CLAIM_JOBS, {VariantBool{true}}).Failed());
  OutputTo(output_);
  const int jobId = cupsd_.SubmitJob(QUEUE, work_.Write("lp.pdf", MakePdf(3)));
  ASSERT_GT(jobId, 0) << cupsd_.ErrorLog();
  EXPECT_TRUE(watcher_.RunUntil([&] { return sink_.Ended(); })) << cupsd_.ErrorLog();
  // The events carry the id that CUPS gave the job on submission, so callers can match them with
  // the queue.
  EXPECT_EQ(sink_.events, WrittenJob(jobId, 3));
  ExpectPdf(output_, 3, 612, 792);
}

TEST_F(DriverCupsTest, JobCancelledWhileStreamingIsReportedCancelled) {
  ASSERT_FALSE(Method(id::CLAIM_JOBS, {VariantBool{true}}).Failed());
  OutputTo(output_);
  // Big enough that its stream cannot be over while the loop does not read it.
  const int jobId =
      cupsd_.SubmitJob(QUEUE, work_.Write("big.pdf", MakePdfWithPicture(1, 16u << 20)));
  ASSERT_GT(jobId, 0) << cupsd_.ErrorLog();
  ASSERT_TRUE(watcher_.RunUntil([&] { return sink_.Has(id::EVENT_START_DOC_POST); }))
      << cupsd_.ErrorLog();
  const ChildResult cancelled = cupsd_.RunClient("/usr/bin/cancel", {std::to_string(jobId)});
  ASSERT_EQ(cancelled.exitStatus, 0) << cancelled.err;
  EXPECT_TRUE(watcher_.RunUntil([&] { return sink_.Ended(); })) << cupsd_.ErrorLog();
  EXPECT_EQ(sink_.events, (std::vector<Event>{{id::EVENT_START_DOC_POST, jobId},
                                              {id::EVENT_JOB_CANCELLED, jobId}}));
  EXPECT_FALSE(Exists(output_));
}

struct UnconvertibleCase {
  const char* name;
  // The name the content is stored under in the work folder; its ending is part of the case.
  const char* file;
  std::string content;
};

// Bytes that no program can make sense of.
std::string Noise(std::size_t size) {
  std::string noise(size, '\0');
  // A fixed seed again, so each run feeds CUPS the same bytes and a failure can be repeated.
  std::uint32_t state = 7;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return noise;
}

class DriverUnconvertibleTest : public DriverCupsTest,
                                public ::testing::WithParamInterface<UnconvertibleCase> {};

TEST_P(DriverUnconvertibleTest, BatchConvertFailsWithADescriptionNamingTheFile) {
  const UnconvertibleCase& c = GetParam();
  const std::string input = work_.Write(c.file, c.content);
  OutputTo(output_);
  const DispatchOutcome outcome = Method(id::BATCH_CONVERT, {Utf8ToWide(input)});
  EXPECT_TRUE(outcome.Failed());
  const std::string description = quillet_common::WideToUtf8(outcome.errorDescription);
  EXPECT_NE(description.find(input), std::string::npos) << description;
  EXPECT_FALSE(sink_.Has(id::EVENT_JOB_FINISHED));
  EXPECT_FALSE(Exists(output_));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DriverUnconvertibleTest,
    ::testing::Values(
        // CUPS has no filter for the type: it refuses the document.
        UnconvertibleCase{"OfficeDocument", "x.docx", Noise(4096)},
        // CUPS takes it as a PDF, and its filter fails on it: the job is aborted.
        UnconvertibleCase{"BrokenPdf", "broken.pdf", "%PDF-1.4\n" + Noise(4096)}));

}  // namespace
}  // namespace quillet_test
