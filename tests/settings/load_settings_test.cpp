// LoadSettings over the doubles: which region is opened or made, where the settings come from,
// and the five failure lines.
#include "settings/load_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "app/quillet_app.h"
#include "settings/status.h"
#include "support/fake_ports.h"
#include "support/named_case.h"
#include "support/sdk_region.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using quillet_core::QuilletApp;
using quillet_protocol::FieldText;
using quillet_protocol::GuidText;
using quillet_protocol::ModuleSettings;
using quillet_protocol::SetFieldText;

// Expected lines are compared whole, so their spelling, quoting and final newline count. This one
// quotes the id that UseSdkRegion sets and fits just the tests that call it.
const std::string kOpenFailed =
    "Quillet Error: Failed to open memory map for communutation (or config) using the provided "
    "id 'sdk-region'.\n";
const std::string kGetFailed = "Quillet Error: Failed to get settings from shared memory.\n";
// The line for a record that can't be copied into the region, whether the region is the SDK's or
// the module's own.
const std::string kInsufficient =
    "Quillet Error: internal memory map size for settings and communication insufficient.\n";
const std::string kCreateFailed =
    "Quillet Error: Failed to open initialize a new memory map for internal use.\n";

// Leaves out the output path and the page height, which the SDK's record does set, so a test can
// see whether defaults or old values end up there.
const char kConfigPath[] = "/cfg/settings.json";
const char kConfigJson[] =
    R"({"printer-name": "File Printer", "input-file": "/docs/file.txt", "printing-method": 1,
        "page-width": 21})";

// Sets up an SDK record and a config file whose values differ, so that the printer name alone
// tells which source was used. A test changes sdk first, then calls UseSdkRegion if the region is
// wanted, then LoadSettings.
class LoadSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    sdk.record.printingMethod = 2;  // LaunchProcessToPrint
    SetFieldText(sdk.record.printerName, u"SDK Printer");
    SetFieldText(sdk.record.inputFile, u"/docs/sdk.txt");
    SetFieldText(sdk.record.outputFile, u"/out/sdk.pdf");
    sdk.record.pageHeightMmby10 = 2970;
    // One reserved byte that is not zero, to show whether that block is copied or cleared.
    sdk.record.reserved[7] = 0x5a;
    // Both input files have to exist, because validation runs at the end of LoadSettings and both
    // sources ask for a method that needs one.
    fake.files.readable = {u"/docs/sdk.txt", u"/docs/file.txt"};
    fake.files.contents[kConfigPath] = kConfigJson;
  }

  // Puts the SDK's region (laid out as `sdk` says) into the double and points config-id at it.
  void UseSdkRegion(std::size_t size = quillet_protocol::SHARED_REGION_SIZE) {
    // The region is built from sdk as it stands now; a later change to sdk doesn't reach it.
    fake.sharedMemory.regions[u"sdk-region"] = MakeSdkRegion(sdk, size);
    app.configId = u"sdk-region";
  }

  // Needs UseSdkRegion to have run: at() throws when the region isn't there.
  std::vector<std::byte>& SdkBytes() { return fake.sharedMemory.regions.at(u"sdk-region"); }

  // The record in the SDK's region as it stands.
  ModuleSettings SdkRecord() {
    ModuleSettings record;
    // Copied instead of cast, since a test may put the record at an offset that isn't aligned for
    // it.
    std::memcpy(&record, SdkBytes().data() + sdk.settingsOffset, sizeof record);
    return record;
  }

  std::u16string OwnRegionName() const {
    // Built from the double's nextGuid, so it names the module's region as long as that value is
    // the one the region was made with.
    return u"atMemMap_" + GuidText(fake.sharedMemory.nextGuid);
  }

  // Declared before app, which is built from fake.ports: members are constructed in this order and
  // destroyed in reverse, so the doubles outlive the app.
  FakePorts fake;
  QuilletApp app{fake.ports};
  SdkRegionLayout sdk;
};

TEST_F(LoadSettingsTest, TakesTheSdkRecordUnderTheLock) {
  UseSdkRegion();
  ASSERT_TRUE(LoadSettings(app));
  EXPECT_EQ(fake.console.text, "");
  // The record is already in normal form, with a printer name and terminated texts, so the
  // module's copy must match it byte for byte.
  EXPECT_EQ(std::memcmp(&app.settings, &sdk.record, sizeof sdk.record), 0);
  // The lock's name comes from the guid in the region's header, so both sides arrive at the same
  // lock.
  const auto& lock = fake.sharedMemory.locks[u"atMemMapMutex_" + GuidText(sdk.guid)];
  EXPECT_EQ(lock.acquisitions, 1);
  EXPECT_FALSE(lock.held);
  // The SDK owns the lock, so closing the module's handle must not remove it.
  EXPECT_FALSE(lock.removeWithHandle);
  // The SDK's block is only read.
  EXPECT_EQ(SdkBytes(), MakeSdkRegion(sdk));
}

TEST_F(LoadSettingsTest, ReadsARecordAtAnUnalignedOffset) {
  // An odd offset, with a region just large enough: 37 plus the record's size. Reading the record
  // through a cast pointer would be a misaligned access here.
  sdk.settingsOffset = 37;
  UseSdkRegion(37 + quillet_protocol::MODULE_SETTINGS_SIZE);
  ASSERT_TRUE(LoadSettings(app));
  EXPECT_EQ(FieldText(app.settings.printerName), u"SDK Printer");
  EXPECT_EQ(app.settings.pageHeightMmby10, 2970);
}

TEST_F(LoadSettingsTest, NormalisesOnlyTheModulesCopy) {
  SetFieldText(sdk.record.printerName, u"");
  UseSdkRegion();
  ASSERT_TRUE(LoadSettings(app));
  EXPECT_EQ(FieldText(app.settings.printerName), quillet_protocol::DEFAULT_PRINTER_NAME);
  // The default name goes into app.settings alone; the SDK must find its own record unchanged.
  EXPECT_EQ(FieldText(SdkRecord().printerName), u"");
}

TEST_F(LoadSettingsTest, CutsAStringThatHoldsNoTerminator) {
  std::fill(std::begin(sdk.record.printerName), std::end(sdk.record.printerName), u'P');
  std::fill(std::begin(sdk.record.outputFile), std::end(sdk.record.outputFile), u'o');
  std::fill(std::begin(sdk.record.inputFile), std::end(sdk.record.inputFile), u'i');
  // Validation would look for the input file with methods 1 and 2, and a path of 259 times 'i' is
  // not among the readable ones, so the method is set to 0.
  sdk.record.printingMethod = 0;  // None
  UseSdkRegion();
  ASSERT_TRUE(LoadSettings(app));
  EXPECT_EQ(FieldText(app.settings.printerName), std::u16string(259, u'P'));
  EXPECT_EQ(FieldText(app.settings.inputFile), std::u16string(259, u'i'));
  EXPECT_EQ(FieldText(app.settings.outputFile), std::u16string(259, u'o'));
}

// One way to spoil the region, with the line and the channel state that must follow. Some ways
// appear twice, because a config file changes which step fails.
struct SdkFailureCase {
  const char* what;
  // Changes the layout before the region is built from it; nullptr leaves it alone, for cases that
  // differ just in size.
  void (*tamper)(SdkRegionLayout&);
  std::size_t regionBytes;
  bool withConfigFile;
  std::string out;
  // Whether app.sharedMem is still open after the failure.
  bool channelStaysOpen;
};

// LoadSettingsTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SdkFailureTest : public LoadSettingsTest,
                       public testing::WithParamInterface<SdkFailureCase> {};

TEST_P(SdkFailureTest, WritesExactlyItsLineAndFails) {
  const SdkFailureCase& c = GetParam();
  // Must come before UseSdkRegion, which builds the region from sdk.
  if (c.tamper != nullptr)
    c.tamper(sdk);
  UseSdkRegion(c.regionBytes);
  if (c.withConfigFile)
    app.configFile = u"/cfg/settings.json";
  // Taken as a copy, since SdkBytes returns a reference to the bytes the call may change.
  const std::vector<std::byte> before = SdkBytes();
  const ModuleSettings settingsBefore = app.settings;

  EXPECT_FALSE(LoadSettings(app));
  EXPECT_EQ(fake.console.text, c.out);
  EXPECT_EQ(app.sharedMem.IsOpen(), c.channelStaysOpen);
  EXPECT_EQ(SdkBytes(), before);  // nothing written into a refused region
  // Without a config file a failed load must leave app.settings as it was; with one nothing is
  // demanded, as the file's values may already be in it.
  if (!c.withConfigFile) {
    EXPECT_EQ(std::memcmp(&app.settings, &settingsBefore, sizeof settingsBefore), 0);
  }
}

// The region is 32 bytes of header and 2664 of record, 2696 in all. A zero guid or fewer than 32
// bytes fails the open. Past that, a read that fails leaves the channel open, while a failed copy
// of the file's settings closes it. Offset 40 needs 40 + 2664 = 2704 bytes and is refused. Offset
// 0xFFFFFFFF plus 2664 would wrap to 2663 in 32 bits and seem to fit, so the bounds test has to
// hold against that.
INSTANTIATE_TEST_SUITE_P(
    Cases, SdkFailureTest,
    testing::Values(
        SdkFailureCase{"zero_guid", [](SdkRegionLayout& l) { l.guid = {}; }, 2696, false,
                       kOpenFailed, false},
        SdkFailureCase{"zero_guid_with_file", [](SdkRegionLayout& l) { l.guid = {}; }, 2696, true,
                       kOpenFailed, false},
        SdkFailureCase{"region_of_16_bytes", nullptr, 16, false, kOpenFailed, false},
        SdkFailureCase{"settings_size_2663", [](SdkRegionLayout& l) { l.settingsSize = 2663; },
                       2696, false, kGetFailed, true},
        SdkFailureCase{"settings_size_2663_with_file",
                       [](SdkRegionLayout& l) { l.settingsSize = 2663; }, 2696, true, kInsufficient,
                       false},
        SdkFailureCase{"bad_magic",
                       [](SdkRegionLayout& l) { std::memcpy(l.record.magic, "CORW", 4); }, 2696,
                       false, kGetFailed, true},
        SdkFailureCase{"header_only_region", nullptr, 32, false, kGetFailed, true},
        SdkFailureCase{"header_only_region_with_file", nullptr, 32, true, kInsufficient, false},
        SdkFailureCase{"offset_beyond_region", [](SdkRegionLayout& l) { l.settingsOffset = 40; },
                       2696, false, kGetFailed, true},
        SdkFailureCase{"offset_beyond_region_with_file",
                       [](SdkRegionLayout& l) { l.settingsOffset = 40; }, 2696, true, kInsufficient,
                       false},
        SdkFailureCase{"offset_wraps_around",
                       [](SdkRegionLayout& l) { l.settingsOffset = 0xFFFFFFFFu; }, 2696, false,
                       kGetFailed, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(LoadSettingsTest, AConfigIdNamingNothingQuotesTheId) {
  // The é is one UTF-16 unit here and must appear as the UTF-8 bytes C3 A9 in the line.
  app.configId = u"no-such-r\u00e9gion";
  EXPECT_FALSE(LoadSettings(app));
  EXPECT_EQ(fake.console.text,
            "Quillet Error: Failed to open memory map for communutation (or config) using the "
            "provided id 'no-such-r\xc3\xa9gion'.\n");
  // The lock's name depends on the region's guid, so without a region no lock may be touched.
  EXPECT_TRUE(fake.sharedMemory.locks.empty());
}

TEST_F(LoadSettingsTest, ALockThatCannotBeHadFailsTheCopyFromTheRegion) {
  // The region itself is sound; just taking the lock fails, and the record must not be read
  // without it.
  fake.sharedMemory.acquireWorks = false;
  UseSdkRegion();
  EXPECT_FALSE(LoadSettings(app));
  EXPECT_EQ(fake.console.text, kGetFailed);
}

TEST_F(LoadSettingsTest, AConfigFileOverwritesTheSdkRecordWithoutTestingItsMagic) {
  // This magic would be refused if the record were read. With a config file the record is a target
  // and not a source, so its old contents don't matter.
  std::memcpy(sdk.record.magic, "XXXX", 4);
  sdk.record.status = 5;
  sdk.record.jobId = 77;
  UseSdkRegion();
  app.configFile = u"/cfg/settings.json";
  ASSERT_TRUE(LoadSettings(app)) << fake.console.text;
  EXPECT_EQ(fake.console.text, "");

  // The whole record is replaced, not merged: status 5, job 77, height 2970 and the reserved byte
  // all return to their defaults, and the file's page width 21 is stored as 210.
  const ModuleSettings shared = SdkRecord();
  EXPECT_EQ(std::memcmp(shared.magic, "CORV", 4), 0);
  EXPECT_EQ(FieldText(shared.printerName), u"File Printer");
  EXPECT_EQ(FieldText(shared.inputFile), u"/docs/file.txt");
  EXPECT_EQ(FieldText(shared.outputFile), u"");  // defaults for what the file leaves out
  EXPECT_EQ(shared.printingMethod, 1);
  EXPECT_EQ(shared.pageWidthMmby10, 210);
  EXPECT_EQ(shared.pageHeightMmby10, 0);
  EXPECT_EQ(shared.status, 0);
  EXPECT_EQ(shared.jobId, 0);
  EXPECT_EQ(shared.pagesPrinted, 0);
  EXPECT_EQ(shared.reserved[7], 0);
  // The header stays as the SDK wrote it, and the SDK's objects stay when we close.
  EXPECT_EQ(std::memcmp(SdkBytes().data(), MakeSdkRegion(sdk).data(), 32), 0);
  // Closing must leave the SDK's region and lock in place, as the module merely opened them.
  app.sharedMem.Close();
  EXPECT_TRUE(fake.sharedMemory.regions.contains(u"sdk-region"));
  EXPECT_FALSE(fake.sharedMemory.locks[u"atMemMapMutex_" + GuidText(sdk.guid)].removed);
}

// With no config-id there is no region to open, so one is created under a fresh guid and the
// file's record is copied into it, 32 bytes in, behind the header.
TEST_F(LoadSettingsTest, AConfigFileAloneFillsAPrivateRegionOfItsOwn) {
  app.configFile = u"/cfg/settings.json";
  ASSERT_TRUE(LoadSettings(app)) << fake.console.text;
  ASSERT_TRUE(fake.sharedMemory.regions.contains(OwnRegionName()));
  const std::vector<std::byte>& own = fake.sharedMemory.regions[OwnRegionName()];
  // The two copies are equal because this file names a printer and an existing input; the next
  // test shows where they part.
  EXPECT_EQ(std::memcmp(own.data() + 32, &app.settings, quillet_protocol::MODULE_SETTINGS_SIZE), 0);
  EXPECT_EQ(FieldText(app.settings.printerName), u"File Printer");
  const auto& lock =
      fake.sharedMemory.locks[u"atMemMapMutex_" + GuidText(fake.sharedMemory.nextGuid)];
  EXPECT_EQ(lock.acquisitions, 1);
  // This lock was made by the module, so it goes away together with the handle.
  EXPECT_TRUE(lock.removeWithHandle);
}

TEST_F(LoadSettingsTest, TheSharedCopyKeepsTheTextAsLoadedFromTheFile) {
  // Method 0 lets the empty input path pass validation, and the missing printer name gives
  // normalisation something to fill in.
  fake.files.contents[kConfigPath] = R"({"printing-method": 0})";
  app.configFile = u"/cfg/settings.json";
  ASSERT_TRUE(LoadSettings(app)) << fake.console.text;
  ModuleSettings shared;
  std::memcpy(&shared, fake.sharedMemory.regions[OwnRegionName()].data() + 32, sizeof shared);
  // The region gets the record before normalisation, so the empty name is still empty there while
  // app.settings already has the default.
  EXPECT_EQ(FieldText(shared.printerName), u"");
  EXPECT_EQ(FieldText(app.settings.printerName), quillet_protocol::DEFAULT_PRINTER_NAME);
}

TEST_F(LoadSettingsTest, TheConfigFilePathReachesTheLoaderAsUtf8) {
  // Just the UTF-8 spelling of the path is registered afterwards, so the load succeeds if the
  // UTF-16 path was converted correctly: é to C3 A9 and the euro sign to E2 82 AC.
  fake.files.contents.clear();
  fake.files.contents["/cfg/caf\xc3\xa9 \xe2\x82\xac.json"] = kConfigJson;
  app.configFile = u"/cfg/caf\u00e9 \u20ac.json";
  ASSERT_TRUE(LoadSettings(app)) << fake.console.text;
  EXPECT_EQ(FieldText(app.settings.printerName), u"File Printer");
}

TEST_F(LoadSettingsTest, AConfigFileThatCannotBeLoadedEndsWithTheLoadLine) {
  app.configFile = u"/cfg/missing-\u00e9.json";
  EXPECT_FALSE(LoadSettings(app));
  const std::string last =
      "Quillet Error: Failed to load config file '/cfg/missing-\xc3\xa9.json'.\n";
  // Guards the subtraction below, which would wrap around if the console held less text than
  // expected.
  ASSERT_GE(fake.console.text.size(), last.size());
  EXPECT_EQ(fake.console.text.substr(fake.console.text.size() - last.size()), last);
  // Only the loader's own line comes before it.
  EXPECT_EQ(fake.console.text.find("Quillet "), fake.console.text.size() - last.size());
}

// The config file loads here, so the failure comes from creating the region and gets its own line.
TEST_F(LoadSettingsTest, APrivateRegionThatCannotBeMadeFails) {
  app.configFile = u"/cfg/settings.json";
  fake.sharedMemory.createWorks = false;
  EXPECT_FALSE(LoadSettings(app));
  EXPECT_EQ(fake.console.text, kCreateFailed);
}

TEST_F(LoadSettingsTest, AGuidThatCannotBeMadeFails) {
  app.configFile = u"/cfg/settings.json";
  // The names of the region and the lock are built from the guid, so without one nothing can be
  // created, and the same line is written as for a failed creation.
  fake.sharedMemory.guidWorks = false;
  EXPECT_FALSE(LoadSettings(app));
  EXPECT_EQ(fake.console.text, kCreateFailed);
}

TEST_F(LoadSettingsTest, ALockThatCannotBeHadFailsTheCopyIntoThePrivateRegionAndClosesIt) {
  app.configFile = u"/cfg/settings.json";
  fake.sharedMemory.lockWorks = false;
  EXPECT_FALSE(LoadSettings(app));
  EXPECT_EQ(fake.console.text, kInsufficient);
  EXPECT_FALSE(app.sharedMem.IsOpen());
  // Closing also has to remove the region, as the module made it and nobody else would clean it
  // up.
  EXPECT_FALSE(fake.sharedMemory.regions.contains(OwnRegionName()));
}

TEST_F(LoadSettingsTest, ValidationDecidesTheResult) {
  sdk.record.printingMethod = 1;  // BatchConvert
  // Not among the readable files, so the record is read without trouble and the failure comes from
  // validation alone.
  SetFieldText(sdk.record.inputFile, u"/docs/gone.txt");
  UseSdkRegion();
  EXPECT_FALSE(LoadSettings(app));
  EXPECT_EQ(fake.console.text,
            "Quillet Error: Input file to print path was not found: '/docs/gone.txt'.\n");
  // The channel stays for the status that may still be written.
  EXPECT_TRUE(app.sharedMem.IsOpen());
}

// The magic is tested again before a status is written, not just at load time, because the SDK can
// change its memory in between.
TEST_F(LoadSettingsTest, ARecordTheSdkSpoilsAfterTheLoadGetsNoStatus) {
  UseSdkRegion();
  ASSERT_TRUE(LoadSettings(app));
  std::memcpy(SdkBytes().data() + 32, "XORV", 4);
  fake.clock.ticks = 4321;
  // Returns true although nothing is written into the region: a spoiled record is passed over
  // silently, and the time of last activity is still updated.
  EXPECT_TRUE(SetStatus(app, quillet_protocol::ReadyToPrint, nullptr));
  EXPECT_EQ(fake.console.text, "");
  EXPECT_EQ(SdkRecord().status, 0);
  EXPECT_EQ(app.lastActivityTicks, 4321);
}

// What the settings say about the input file: no path, a path that isn't readable, or one that is.
enum class Input { Empty, Missing, Existing };

struct ValidateCase {
  std::int32_t method;
  Input input;
  bool valid;
  std::string line;
};

// Methods 0, 3, 7 and -1 pass with no file at all, so an unknown method is not refused here. For 1
// and 2 an empty path and a path that isn't found give different lines.
TEST(ValidateSettingsTest, DemandsAnExistingInputFileOnlyForMethodsOneAndTwo) {
  const std::string missingLine =
      "Quillet Error: Setting input-file missing. It is required when printing-method is "
      "BatchConvert or LaunchProcessToPrint.\n";
  const std::string notFoundLine =
      "Quillet Error: Input file to print path was not found: '/data/r\xC3\xA9sum\xC3\xA9.doc'.\n";
  const std::vector<ValidateCase> cases = {
      {1, Input::Empty, false, missingLine},
      {1, Input::Missing, false, notFoundLine},
      {1, Input::Existing, true, ""},
      {2, Input::Empty, false, missingLine},
      {2, Input::Missing, false, notFoundLine},
      {2, Input::Existing, true, ""},
      {0, Input::Empty, true, ""},
      {0, Input::Missing, true, ""},
      {3, Input::Empty, true, ""},
      {3, Input::Missing, true, ""},
      {7, Input::Empty, true, ""},
      {7, Input::Missing, true, ""},
      {-1, Input::Missing, true, ""},
  };
  for (const ValidateCase& c : cases) {
    // New doubles for each case, because the console text and the probe count add up over calls.
    FakePorts fakes;
    fakes.files.readable.insert(u"/data/in.doc");
    // The default record has an empty input path, so Input::Empty needs no assignment of its own.
    ModuleSettings settings = quillet_protocol::DefaultModuleSettings();
    settings.printingMethod = c.method;
    if (c.input == Input::Missing)
      SetFieldText(settings.inputFile, u"/data/r\u00E9sum\u00E9.doc");
    if (c.input == Input::Existing)
      SetFieldText(settings.inputFile, u"/data/in.doc");

    const std::string what = "method " + std::to_string(c.method) + ", input " +
                             std::to_string(static_cast<int>(c.input));
    EXPECT_EQ(quillet_core::ValidateSettings(settings, fakes.console, fakes.files), c.valid)
        << what;
    EXPECT_EQ(fakes.console.text, c.line) << what;
    // An empty path is never handed to the file system.
    if (c.input == Input::Empty) {
      EXPECT_EQ(fakes.files.probes, 0) << what;
    }
  }
}

TEST(ValidateSettingsTest, QuotesTheNormalisedPath) {
  FakePorts fakes;
  ModuleSettings settings = quillet_protocol::DefaultModuleSettings();
  SetFieldText(settings.inputFile, u"/data/x.doc");
  // The path is changed before validation, so the line must quote it with backslashes: the user
  // sees the path that was really looked up.
  quillet_protocol::NormaliseSettings(settings, u'\\');
  EXPECT_FALSE(quillet_core::ValidateSettings(settings, fakes.console, fakes.files));
  EXPECT_EQ(fakes.console.text,
            "Quillet Error: Input file to print path was not found: '\\data\\x.doc'.\n");
}

TEST(FileExistsTest, EmptyPathIsFalseWithoutAProbe) {
  FakeFileProbe files;
  // The double would answer yes for the empty path, so a false result can't have come from it; the
  // probe count of 0 confirms that it wasn't asked.
  files.readable.insert(u"");
  EXPECT_FALSE(quillet_core::FileExists(files, u""));
  EXPECT_EQ(files.probes, 0);
  files.readable.insert(u"/x");
  EXPECT_TRUE(quillet_core::FileExists(files, u"/x"));
  EXPECT_FALSE(quillet_core::FileExists(files, u"/y"));
}

}  // namespace
}  // namespace quillet_test
