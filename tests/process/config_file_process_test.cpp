// Runs the real module with --config-file and compares its whole output and exit status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/no_print_server.h"

namespace quillet_test {
namespace {

// Only the low eight bits of an exit code reach the parent: 256 - 2 = 254, and likewise 256 - 3 =
// 253 below.
constexpr int kSettingsLoadFailed = 254;  // exit code -2
constexpr int kPrinterSetUpFailed = 253;  // exit code -3

const std::string kInputMissingLine =
    "Quillet Error: Setting input-file missing. It is required when printing-method is "
    "BatchConvert or LaunchProcessToPrint.\n";

// The module run with one --config-file option naming `path`, with no print server to find.
ChildResult RunWithConfig(const std::string& path) {
  const std::string module = TestEnv("QUILLET_MODULE");
  EXPECT_FALSE(module.empty()) << "QUILLET_MODULE is not set";
  return RunChild(module, {"--config-file=" + path}, WithEnvironment({NoPrintServer()}));
}

// The two lines of a configuration file that does not open.
std::string OpenFailure(const std::string& path) {
  return "Error: Failed to open config file " + path + "\n" +
         "Quillet Error: Failed to load config file '" + path + "'.\n";
}

// The lines of a configuration file that is not read at all, and why.
std::string NotReadFailure(const std::string& path, const std::string& why) {
  return "Error: Failed to open config file " + path + "\n" + "Quillet Error: The config file '" +
         path + "' " + why + ".\n" + "Quillet Error: Failed to load config file '" + path + "'.\n";
}

// The two lines of an empty configuration file.
std::string EmptyFailure(const std::string& path) {
  return "Error: Failed to load config file " + path + "\n" +
         "Quillet Error: Failed to load config file '" + path + "'.\n";
}

// GoogleTest builds a new fixture for each test, so tests never share a folder; the cases looped
// over inside one test do.
class ConfigFileProcessTest : public testing::Test {
 protected:
  TempDir dir_;
};

struct FailureCase {
  const char* what;
  // Given the temporary directory: the config path to pass and the output expected.
  std::string (*path)(const TempDir&);
  // Both members are plain function pointers, so the lambdas can't capture anything: the path and
  // folder must come in as arguments, while namespace constants such as kInputMissingLine stay
  // usable.
  std::string (*output)(const std::string& path, const TempDir&);
};

TEST_F(ConfigFileProcessTest, EachSettingsLoadFailureWritesItsLinesAndEndsWith254) {
  const std::vector<FailureCase> cases = {
      {"missing file", [](const TempDir& d) { return d.path() + "/missing.json"; },
       [](const std::string& p, const TempDir&) { return OpenFailure(p); }},
      {"missing file with a blank and accents in its path",
       [](const TempDir& d) { return d.path() + "/my r\xC3\xA9sum\xC3\xA9.json"; },
       [](const std::string& p, const TempDir&) { return OpenFailure(p); }},
      {"a directory", [](const TempDir& d) { return d.path(); },
       [](const std::string& p, const TempDir&) {
         return NotReadFailure(p, "is not a regular file");
       }},
      {"empty file", [](const TempDir& d) { return d.Write("empty.json", ""); },
       [](const std::string& p, const TempDir&) { return EmptyFailure(p); }},
      // Read to the end, these would exhaust the memory or wait for ever.
      {"an endless device", [](const TempDir&) { return std::string("/dev/zero"); },
       [](const std::string& p, const TempDir&) {
         return NotReadFailure(p, "is not a regular file");
       }},
      {"a FIFO nobody writes",
       [](const TempDir& d) {
         const std::string fifo = d.path() + "/config.fifo";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       [](const std::string& p, const TempDir&) {
         return NotReadFailure(p, "is not a regular file");
       }},
      {"a file over 1 MiB",
       [](const TempDir& d) {
         return d.Write("large.json", "{\"printing-method\": 0}" + std::string(1 << 20, ' '));
       },
       [](const std::string& p, const TempDir&) {
         return NotReadFailure(p, "is larger than 1 MiB");
       }},
      {"an empty object leaves printing-method 2",
       [](const TempDir& d) { return d.Write("object.json", "{}"); },
       [](const std::string&, const TempDir&) { return kInputMissingLine; }},
      {"whitespace only parses as nothing",
       [](const TempDir& d) { return d.Write("blank.json", " \n\t\r\n"); },
       [](const std::string&, const TempDir&) { return kInputMissingLine; }},
      {"a byte-order mark keeps the keys from applying",
       [](const TempDir& d) { return d.Write("bom.json", "\xEF\xBB\xBF{\"printing-method\": 0}"); },
       [](const std::string&, const TempDir&) { return kInputMissingLine; }},
      {"an input file that does not exist",
       [](const TempDir& d) {
         return d.Write("nofile.json", "{\"input-file\": \"" + d.path() + "/no such.doc\"}");
       },
       [](const std::string&, const TempDir& d) {
         return "Quillet Error: Input file to print path was not found: '" + d.path() +
                "/no such.doc'.\n";
       }},
      {"BatchConvert with an empty input file",
       [](const TempDir& d) {
         return d.Write("batch.json", R"({"printing-method": 1, "input-file": ""})");
       },
       [](const std::string&, const TempDir&) { return kInputMissingLine; }},
  };
  for (const FailureCase& c : cases) {
    const std::string path = c.path(dir_);
    const ChildResult result = RunWithConfig(path);
    EXPECT_EQ(result.out, c.output(path, dir_)) << c.what;
    EXPECT_EQ(result.exitStatus, kSettingsLoadFailed) << c.what;
  }
}

TEST_F(ConfigFileProcessTest, AValidConfigurationReachesThePrinterStage) {
  // The input file has to exist, or the load would end with 254 before any printer is looked up.
  const std::string input = dir_.Write("in.txt", "hello\n");
  const std::string config = dir_.Write(
      "valid.json", "{\"input-file\": \"" + input + "\", \"output-file\": \"" + dir_.path() +
                        "/out.pdf\", \"page-width\": 210, \"page-height\": 297}");
  const ChildResult result = RunWithConfig(config);
  // The configuration names no printer, so this is the module's default name; the test relies on
  // no such printer being installed on the machine.
  const std::string first =
      "Quillet Info: Printer 'Corvane PDF Printer' not found, trying to install it...\n";
  // Only the opening line is compared, since the rest depends on how the installation attempt
  // goes. A shorter output makes substr return less and fails the comparison without throwing.
  EXPECT_EQ(result.out.substr(0, first.size()), first) << result.out;
  EXPECT_EQ(result.exitStatus, kPrinterSetUpFailed) << result.out;
}

// A file name is bytes: one in Latin-1 (not UTF-8) is opened as it was given.
TEST_F(ConfigFileProcessTest, AConfigurationNamedInBytesThatAreNotUtf8IsOpened) {
  const std::string input = dir_.Write("in.txt", "hello\n");
  const std::string config = dir_.Write("r\xE9sum\xE9.json", "{\"input-file\": \"" + input + "\"}");
  const ChildResult result = RunWithConfig(config);
  EXPECT_EQ(result.out.find("Failed to open config file"), std::string::npos) << result.out;
  EXPECT_EQ(result.exitStatus, kPrinterSetUpFailed) << result.out;
}

}  // namespace
}  // namespace quillet_test
