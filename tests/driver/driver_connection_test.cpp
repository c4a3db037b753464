#include "driver/driver_connection.h"

#include <gtest/gtest.h>

#include "app/quillet_app.h"
#include "jobs/quillet_module.h"
#include "support/fake_driver.h"
#include "support/fake_ports.h"

namespace quillet_test {
namespace {

using quillet_core::QuilletApp;
using quillet_protocol::ModuleSettings;
using Calls = std::vector<std::string>;

// The calls every configuration begins with, for the default settings.
const Calls kOpening = {"method 27 BSTR:Corvane PDF Printer",
                        "method 18",
                        "put 10 BSTR:/out/a.pdf",
                        "put 60 I4:147",
                        "put 4 I2:1",
                        "put 123 BOOL:false"};

// Keeps the parts in the order given, because the tests compare whole call sequences.
Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct ConfigurationCase {
  const char* what;
  std::function<void(ModuleSettings&)> change;
  Calls expected;  // after kOpening
};

class ApplyDriverSettingsTest : public testing::TestWithParam<ConfigurationCase> {};

TEST_P(ApplyDriverSettingsTest, MakesTheCallsInTheirOrderWithTheirValues) {
  const ConfigurationCase& c = GetParam();
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app(fakes.ports, sink);
  quillet_protocol::SetFieldText(app.settings.printerName, u"Corvane PDF Printer");
  quillet_protocol::SetFieldText(app.settings.outputFile, u"/out/a.pdf");
  app.settings.printingMethod = 1;
  c.change(app.settings);
  FakeDriverState state;
  state.properties[4] = std::int16_t{9};  // what the driver itself holds before we write
  app.driver = std::make_unique<FakeDriver>(state);

  EXPECT_TRUE(quillet_core::ApplyDriverSettings(app));
  EXPECT_EQ(state.calls, Join({kOpening, c.expected}));
  EXPECT_EQ(fakes.console.text, "");
  app.driver.reset();
}

// The layout calls are made even when nothing is set: orientation, both margins and the scale
// option go out as 0 and are not skipped.
const Calls kNoLayout = {"put 7 I2:0", "put 12 I2:0", "put 13 I2:0", "put 93 I4:0"};
// Cases that claim jobs need method 30 between these two calls, so they spell out their own
// ending.
const Calls kClosing = {"method 17", "put 127 BOOL:false"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyDriverSettingsTest,
    testing::Values(
        ConfigurationCase{"defaults", [](ModuleSettings&) {}, Join({kNoLayout, kClosing})},
        ConfigurationCase{"width_only", [](ModuleSettings& s) { s.pageWidthMmby10 = 2100; },
                          Join({{"put 5 I4:2159", "put 6 I4:2794", "put 4 I2:256", "put 5 I4:2100"},
                                kNoLayout,
                                kClosing})},
        ConfigurationCase{"both_dimensions",
                          [](ModuleSettings& s) {
                            // Any positive dimension first sends 2159 and 2794 as a full default
                            // size and then 256 for property 4. Only the given sides are
                            // overwritten afterwards: here 2100 and 2970 replace both, while the
                            // case with a width alone leaves 2794 for the height.
                            s.pageWidthMmby10 = 2100;
                            s.pageHeightMmby10 = 2970;
                          },
                          Join({{"put 5 I4:2159", "put 6 I4:2794", "put 4 I2:256", "put 5 I4:2100",
                                 "put 6 I4:2970"},
                                kNoLayout,
                                kClosing})},
        ConfigurationCase{"height_only", [](ModuleSettings& s) { s.pageHeightMmby10 = 1000; },
                          Join({{"put 5 I4:2159", "put 6 I4:2794", "put 4 I2:256", "put 6 I4:1000"},
                                kNoLayout,
                                kClosing})},
        ConfigurationCase{"negative_sizes",
                          [](ModuleSettings& s) {
                            // Neither -1 nor 0 counts as a size, so no paper call is made and
                            // property 4 keeps the 1 from the opening.
                            s.pageWidthMmby10 = -1;
                            s.pageHeightMmby10 = 0;
                          },
                          Join({kNoLayout, kClosing})},
        ConfigurationCase{
            "orientation_and_margins",
            [](ModuleSettings& s) {
              s.pageOrientation = 2;
              s.pageMarginHorizontalMmby10 = 70000;  // low 16 bits: 4464
              // A negative margin is sent as 0, whereas one that is too large is cut to 16 bits.
              s.pageMarginVerticalMmby10 = -5;
            },
            Join({{"put 7 I2:2", "put 12 I2:4464", "put 13 I2:0", "put 93 I4:0"}, kClosing})},
        ConfigurationCase{"orientation_out_of_range",
                          [](ModuleSettings& s) { s.pageOrientation = 3; },
                          Join({kNoLayout, kClosing})},
        ConfigurationCase{"fit_reads_back_the_paper", [](ModuleSettings& s) { s.scaleOption = 1; },
                          Join({{"put 7 I2:0", "put 12 I2:0", "put 13 I2:0", "put 93 I4:1", "get 4",
                                 "put 97 I2:1", "get 5", "put 98 EMPTY", "get 6", "put 99 EMPTY"},
                                kClosing})},
        ConfigurationCase{
            "percentage",
            [](ModuleSettings& s) {
              // Option 2 adds call 94, which has to follow the option itself in call 93.
              s.scaleOption = 2;
              s.scalePercentage = 50;
            },
            Join({{"put 7 I2:0", "put 12 I2:0", "put 13 I2:0", "put 93 I4:2", "put 94 I4:50"},
                  kClosing})},
        ConfigurationCase{
            "percentage_not_positive",
            [](ModuleSettings& s) {
              s.scaleOption = 2;
              // A percentage that is not above 0 is replaced by 100, and the scale option still
              // goes out as 2.
              s.scalePercentage = -3;
            },
            Join({{"put 7 I2:0", "put 12 I2:0", "put 13 I2:0", "put 93 I4:2", "put 94 I4:100"},
                  kClosing})},
        ConfigurationCase{"grid",
                          [](ModuleSettings& s) {
                            s.scaleOption = 3;
                            // A count of 0 is raised to 1, so put 95 carries 1, while the 4
                            // columns pass unchanged.
                            s.scaleRows = 0;
                            s.scaleColumns = 4;
                          },
                          Join({{"put 7 I2:0", "put 12 I2:0", "put 13 I2:0", "put 93 I4:3",
                                 "put 95 I2:1", "put 96 I2:4"},
                                kClosing})},
        ConfigurationCase{"unknown_scale_option",
                          [](ModuleSettings& s) {
                            // An unknown option is sent as 0 like the default. The percentage is
                            // set here to show that it is then left out.
                            s.scaleOption = 7;
                            s.scalePercentage = 50;
                          },
                          Join({kNoLayout, kClosing})},
        ConfigurationCase{
            "launch_claims_jobs", [](ModuleSettings& s) { s.printingMethod = 2; },
            Join({kNoLayout, {"method 17", "method 30 BOOL:true", "put 127 BOOL:false"}})},
        ConfigurationCase{
            "external_claims_jobs_in_memory",
            [](ModuleSettings& s) {
              // Method 3 claims jobs, which adds method 30, and the flag for output in memory
              // turns the value of the last call to true.
              s.printingMethod = 3;
              s.getOutputPdfInmemory = 1;
            },
            Join({kNoLayout, {"method 17", "method 30 BOOL:true", "put 127 BOOL:true"}})},
        ConfigurationCase{
            "none_claims_jobs", [](ModuleSettings& s) { s.printingMethod = 0; },
            Join({kNoLayout, {"method 17", "method 30 BOOL:true", "put 127 BOOL:false"}})},
        ConfigurationCase{
            "unknown_method_claims_jobs", [](ModuleSettings& s) { s.printingMethod = 9; },
            Join({kNoLayout, {"method 17", "method 30 BOOL:true", "put 127 BOOL:false"}})},
        ConfigurationCase{"batch_does_not_claim", [](ModuleSettings& s) { s.printingMethod = 1; },
                          Join({kNoLayout, kClosing})}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ApplyDriverSettingsTest, StopsAtTheFirstFailingCallAndNamesIt) {
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app(fakes.ports, sink);
  FakeDriverState state;
  state.failures["put 60"] = static_cast<std::int32_t>(0x80020005u);
  app.driver = std::make_unique<FakeDriver>(state);

  EXPECT_FALSE(quillet_core::ApplyDriverSettings(app));
  EXPECT_EQ(state.calls.back(), "put 60 I4:147");
  EXPECT_EQ(fakes.console.text,
            "Quillet Error: The driver failed the configuration call 60 with error 0x80020005 "
            "(scripted failure)\n");
  app.driver.reset();
}

TEST(LoadDriverObjectTest, WalksTheDependentFilesUntilOneAnswers) {
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app(fakes.ports, sink);
  FakeDriverState wrongClass, right, never;
  wrongClass.knowsClass = false;
  fakes.spooler.printers.insert(u"P");
  fakes.spooler.driverFiles = {u"/missing.so", u"/wrong.so", u"/right.so", u"/never.so"};
  fakes.loader.libraries = {
      {u"/wrong.so", &wrongClass}, {u"/right.so", &right}, {u"/never.so", &never}};

  ASSERT_TRUE(quillet_core::LoadDriverObject(app, u"P"));
  EXPECT_EQ(fakes.loader.loaded,
            (std::vector<std::u16string>{u"/missing.so", u"/wrong.so", u"/right.so"}));
  EXPECT_EQ(wrongClass.librariesAlive, 0);  // freed again
  EXPECT_EQ(right.librariesAlive, 1);
  EXPECT_EQ(right.objectsAlive, 1);
  EXPECT_TRUE(app.driverLibrary != nullptr);
  app.driver.reset();
  app.driverLibrary.reset();
}

TEST(LoadDriverObjectTest, FailsWithoutAWordWhenNothingAnswers) {
  struct Case {
    std::vector<std::u16string> files;
    bool printerReadable;
  };
  const Case cases[] = {
      {{}, true}, {{u"/missing.so"}, true}, {{u"", u"/right.so"}, true}, {{u"/right.so"}, false}};
  for (const Case& c : cases) {
    FakePorts fakes;
    quillet_core::CATLQuilletModule sink;
    QuilletApp app(fakes.ports, sink);
    FakeDriverState right;
    fakes.spooler.printers.insert(u"P");
    fakes.spooler.driverFiles = c.files;
    fakes.spooler.driverFilesReadable = c.printerReadable;
    fakes.loader.libraries = {{u"/right.so", &right}};
    EXPECT_FALSE(quillet_core::LoadDriverObject(app, u"P"));
    EXPECT_EQ(app.driver, nullptr);
    EXPECT_EQ(app.driverLibrary, nullptr);
    EXPECT_EQ(fakes.console.text, "");
  }
}

TEST(ConnectDriverEventsTest, ConnectsOnceAndRunsOnWithoutEvents) {
  FakePorts fakes;
  quillet_core::CATLQuilletModule sink;
  QuilletApp app(fakes.ports, sink);
  FakeDriverState state;
  FakeDriver driver(state);

  ASSERT_TRUE(quillet_core::ConnectDriverEvents(app, driver));
  EXPECT_EQ(sink.cookie, 42u);
  EXPECT_EQ(sink.events.majorVersion, 1);
  // A second connection of the same sink is refused as an error.
  EXPECT_FALSE(quillet_core::ConnectDriverEvents(app, driver));
  EXPECT_EQ(fakes.console.text, "Quillet Error: The driver's event sink is already connected.\n");

  quillet_core::DisconnectDriverEvents(sink, driver);
  EXPECT_EQ(sink.cookie, quillet_core::SINK_NOT_CONNECTED);

  FakeDriverState silent;
  silent.hasEvents = false;
  FakeDriver noEvents(silent);
  EXPECT_TRUE(quillet_core::ConnectDriverEvents(app, noEvents));
  EXPECT_EQ(sink.cookie, quillet_core::SINK_NOT_CONNECTED);
  EXPECT_TRUE(silent.calls.empty());
}

}  // namespace
}  // namespace quillet_test
