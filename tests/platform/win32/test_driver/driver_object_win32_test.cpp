// The Win32 loader and driver object adapters against the real test driver DLL: calls by DISPID
// with real VARIANTs, the driver's failures as codes and descriptions, the event interface from
// its type information, and events through a real connection point into the hand-written sink,
// whose parameter types come from the type library the printer's installation registered.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/library_loader_win32.h"
#include "protocol/dispids.h"
#include "win32_child.h"

namespace quillet_test::win32 {
namespace {

using quillet_core::platform::DispatchKind;
using quillet_core::platform::DispatchValue;
using quillet_core::platform::DriverLibrary;
using quillet_core::platform::DriverObject;
using quillet_core::platform::EventInterface;
using quillet_core::platform::GuidBytes;
using quillet_core::platform::VariantBool;

// {3E1C9A52-7B64-4D0F-A8E2-5C19D7B3F604} and {6B1E4C2A-93D7-4F05-B8A1-2C7E5D903A41}, as the
// test driver's type library declares them.
constexpr GuidBytes kEventInterface = {0x52, 0x9A, 0x1C, 0x3E, 0x64, 0x7B, 0x0F, 0x4D,
                                       0xA8, 0xE2, 0x5C, 0x19, 0xD7, 0xB3, 0xF6, 0x04};
// In memory the first three fields of a GUID are little-endian and the last eight bytes keep their
// written order. So 6B1E4C2A becomes 2A 4C 1E 6B, 93D7 becomes D7 93, 4F05 becomes 05 4F, and B8
// A1 and the rest stay as they are.
constexpr GuidBytes kTypeLibrary = {0x2A, 0x4C, 0x1E, 0x6B, 0xD7, 0x93, 0x05, 0x4F,
                                    0xB8, 0xA1, 0x2C, 0x7E, 0x5D, 0x90, 0x3A, 0x41};

// The cast is needed because the literal is above the int32 range; as a signed code it is
// -2147352573. Windows calls it DISP_E_MEMBERNOTFOUND.
constexpr std::int32_t kMemberNotFound = static_cast<std::int32_t>(0x80020003);

// Every event the sink is given, with its converted arguments.
class RecordingSink : public quillet_core::platform::EventSink {
 public:
  std::int32_t Invoke(std::int32_t dispid, std::span<const DispatchValue> args) override {
    // The span does not own its elements, so they are copied to stay readable after the call.
    events.push_back({dispid, std::vector<DispatchValue>(args.begin(), args.end())});
    return 0;
  }
  std::vector<std::pair<std::int32_t, std::vector<DispatchValue>>> events;
};

// The built test driver, its script and its log in a scratch folder.
class TestDriverTest : public testing::Test {
 protected:
  // Environment variables belong to the whole process, so they are removed here to keep one test's
  // script and log from reaching the next. Passing nullptr deletes a variable.
  ~TestDriverTest() override {
    ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_SCRIPT", nullptr);
    ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_LOG", nullptr);
  }

  // Loads the driver with `script` and creates its control object.
  void Create(const std::string& script) {
    ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_SCRIPT",
                              folder_.Write(L"script.txt", script).c_str());
    ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_LOG", LogPath().c_str());
    const std::wstring path = BuiltProgram(L"quillet_test_driver.dll");
    library_ = loader_.Load(std::u16string(path.begin(), path.end()));
    ASSERT_TRUE(library_);
    object_ = library_->CreateObject(quillet_protocol::DRIVER_CLASS_ID,
                                     quillet_protocol::DRIVER_INTERFACE_ID);
    ASSERT_TRUE(object_);
  }

  std::wstring LogPath() const { return folder_.path() + L"\\driver.log"; }
  // Carriage returns are removed so that the expected texts can be written with plain \n.
  std::string Log() const { return WithoutCarriageReturns(ReadFileText(LogPath())); }

  TempFolder folder_;
  quillet_core::win32::Win32LibraryLoader loader_;
  std::unique_ptr<DriverLibrary> library_;
  std::unique_ptr<DriverObject> object_;
};

TEST_F(TestDriverTest, CallsArriveByDispidWithTheirArgumentsInOrder) {
  Create("");
  const std::vector<DispatchValue> name = {std::u16string(u"Corvane PDF Printer")};
  EXPECT_EQ(object_->Invoke(27, DispatchKind::Method, name).code, 0);
  EXPECT_EQ(object_->Invoke(5, DispatchKind::PropertyPut, std::vector<DispatchValue>{2159}).code,
            0);
  EXPECT_EQ(
      object_->Invoke(4, DispatchKind::PropertyPut, std::vector<DispatchValue>{std::int16_t{256}})
          .code,
      0);
  EXPECT_EQ(
      object_->Invoke(127, DispatchKind::PropertyPut, std::vector<DispatchValue>{VariantBool{true}})
          .code,
      0);
  const auto width = object_->Invoke(5, DispatchKind::PropertyGet, {});
  EXPECT_EQ(width.result, DispatchValue(std::int32_t{2159}));
  const auto paper = object_->Invoke(4, DispatchKind::PropertyGet, {});
  EXPECT_EQ(paper.result, DispatchValue(std::int16_t{256}));
  const auto applied = object_->Invoke(17, DispatchKind::Method, {});
  EXPECT_EQ(applied.result, DispatchValue(VariantBool{true}));
  std::uint8_t buffer[16] = {};
  const std::vector<DispatchValue> data = {7, quillet_core::platform::ByteBufferRef{buffer, 16},
                                           16};
  EXPECT_EQ(object_->Invoke(124, DispatchKind::Method, data).code, 0);
  EXPECT_EQ(Log(),
            "create\n"
            "method 27 BSTR:Corvane PDF Printer\n"
            "put 5 I4:2159\n"
            "put 4 I2:256\n"
            "put 127 BOOL:true\n"
            "get 5\n"
            "get 4\n"
            "method 17\n"
            "method 124 I4:7 BUF I4:16\n");
}

// One row of the failure table: `script` goes to Create(), `dispid`, `kind` and `args` go to
// Invoke(), and `code` and `description` are what the outcome must hold.
struct FailureCase {
  const char* what;
  std::string script;
  std::int32_t dispid;
  DispatchKind kind;
  std::vector<DispatchValue> args;
  std::int32_t code;
  std::u16string description;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.what;
}

// TestDriverTest already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class TestDriverFailureTest : public TestDriverTest,
                              public testing::WithParamInterface<FailureCase> {};

TEST_P(TestDriverFailureTest, TheDriversFailureReachesTheCallerAsCodeAndDescription) {
  const FailureCase& c = GetParam();
  Create(c.script);
  const auto outcome = object_->Invoke(c.dispid, c.kind, c.args);
  EXPECT_TRUE(outcome.Failed());
  EXPECT_EQ(outcome.code, c.code);
  EXPECT_EQ(outcome.errorDescription, c.description);
}

// The first two rows have the script order a failure, once with a description and once without.
// The last two run with an empty script, so the refusal is the driver's own: 55 is no known
// member, and 27 takes one string but is given nothing, which yields 0x8002000E,
// DISP_E_BADPARAMCOUNT.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestDriverFailureTest,
    testing::Values(FailureCase{"scripted_put_failure",
                                "fail put 10 0x80070005 access denied\n",
                                10,
                                DispatchKind::PropertyPut,
                                {std::u16string(u"C:\\out.pdf")},
                                static_cast<std::int32_t>(0x80070005),
                                u"access denied"},
                    FailureCase{"scripted_method_failure_without_description",
                                "fail method 40 0x80004005\n",
                                40,
                                DispatchKind::Method,
                                {std::u16string(u"C:\\in.txt")},
                                static_cast<std::int32_t>(0x80004005),
                                u""},
                    FailureCase{
                        "unknown_member", "", 55, DispatchKind::Method, {}, kMemberNotFound, u""},
                    FailureCase{"wrong_argument_count",
                                "",
                                27,
                                DispatchKind::Method,
                                {},
                                static_cast<std::int32_t>(0x8002000E),
                                u""}));

TEST_F(TestDriverTest, TheEventInterfaceComesFromTheTypeInformation) {
  Create("");
  EventInterface events;
  ASSERT_TRUE(object_->FindEventInterface(events));
  EXPECT_EQ(events.interfaceId, kEventInterface);
  EXPECT_EQ(events.typeLibrary, kTypeLibrary);
  EXPECT_EQ(events.majorVersion, 1);
  EXPECT_EQ(events.minorVersion, 0);
}

// The sink only hands on events whose types it could read from the registered type library.
TEST_F(TestDriverTest, EventsFiredInsideACallReachTheSinkUntilItIsDisconnected) {
  // After the colon come the events that method 40 fires, each as its DISPID and its argument: "2
  // 7" is event 2 with the number 7. Event 6 is listed twice to show that repeats are passed on.
  Create("on method 40: 2 7; 6 7; 6 7; 4 7\n");
  EventInterface events;
  ASSERT_TRUE(object_->FindEventInterface(events));
  RecordingSink sink;
  // Starts at 0 so that the 1 expected below must have been written by Advise().
  std::uint32_t cookie = 0;
  ASSERT_TRUE(object_->Advise(events, sink, cookie));
  EXPECT_EQ(cookie, 1u);
  const std::vector<DispatchValue> input = {std::u16string(u"C:\\in.txt")};
  EXPECT_EQ(object_->Invoke(40, DispatchKind::Method, input).code, 0);
  using Event = std::pair<std::int32_t, std::vector<DispatchValue>>;
  const std::vector<DispatchValue> job = {std::int32_t{7}};
  // Checked right after Invoke() with no message loop in between, so the events must have been
  // delivered during the call, in script order.
  EXPECT_EQ(sink.events, (std::vector<Event>{{2, job}, {6, job}, {6, job}, {4, job}}));

  ASSERT_TRUE(object_->Unadvise(events, cookie));
  // The script still applies to this second call, so the count stays at 4 only because the sink is
  // disconnected.
  EXPECT_EQ(object_->Invoke(40, DispatchKind::Method, input).code, 0);
  EXPECT_EQ(sink.events.size(), 4u);  // nothing after the disconnection
  // One unbroken piece of log is searched for, which proves the order: the connection, then the
  // call, then its first event.
  EXPECT_NE(Log().find("advise 1\nmethod 40 BSTR:C:\\in.txt\nevent 2 I4:7\n"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("unadvise 1\n"), std::string::npos);
}

TEST_F(TestDriverTest, ARefusedAdviseIsAFailure) {
  Create("fail advise 0x80040200\n");
  EventInterface events;
  ASSERT_TRUE(object_->FindEventInterface(events));
  RecordingSink sink;
  std::uint32_t cookie = 0;
  EXPECT_FALSE(object_->Advise(events, sink, cookie));
}

TEST_F(TestDriverTest, AnotherClassIsRefusedAndTheLibraryMayUnloadOnceTheObjectIsGone) {
  Create("");
  GuidBytes otherClass = quillet_protocol::DRIVER_CLASS_ID;
  otherClass[0] ^= 0xFF;
  EXPECT_EQ(library_->CreateObject(otherClass, quillet_protocol::DRIVER_INTERFACE_ID), nullptr);
  EXPECT_FALSE(library_->CanUnloadNow());
  object_.reset();
  EXPECT_TRUE(library_->CanUnloadNow());
  EXPECT_NE(Log().find("release\n"), std::string::npos);
}

TEST_F(TestDriverTest, AScriptLineItCannotReadMakesCreationFail) {
  ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_SCRIPT",
                            folder_.Write(L"script.txt", "frobnicate 3\n").c_str());
  ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_LOG", LogPath().c_str());
  const std::wstring path = BuiltProgram(L"quillet_test_driver.dll");
  library_ = loader_.Load(std::u16string(path.begin(), path.end()));
  ASSERT_TRUE(library_);
  EXPECT_EQ(library_->CreateObject(quillet_protocol::DRIVER_CLASS_ID,
                                   quillet_protocol::DRIVER_INTERFACE_ID),
            nullptr);
  EXPECT_EQ(Log(), "script-error 1: frobnicate 3\n");
}

}  // namespace
}  // namespace quillet_test::win32
