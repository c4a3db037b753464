// The real module, copied alone into a folder, installing a missing printer with installer
// scripts placed beside it: its exact output, its exit status, and what the installer was given.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_reading.h"

namespace quillet_test {
namespace {

constexpr int kPrinterSetUpFailed = 253;  // exit code -3

// Blanks in the name show that it reaches the installer as one argument.
const std::string kPrinter = "Quillet Test Printer";

const std::string kNotFound =
    "Quillet Info: Printer '" + kPrinter + "' not found, trying to install it...\n";
const std::string kInstallFailed = "Quillet Error: Failed to install printer '" + kPrinter + "'.\n";
const std::string kStillMissing =
    "Quillet Error: Failed to open the printer '" + kPrinter + "'after installing it.\n";

class PrinterInstallationProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    module_ = dir_.path() + "/QuilletModule";
    ASSERT_TRUE(std::filesystem::copy_file(TestEnv("QUILLET_MODULE"), module_));
    config_ = dir_.Write("settings.json",
                         "{\"printing-method\": 0, \"printer-name\": \"" + kPrinter + "\"}");
  }

  // An installer script at `name` (relative to the module's folder) that writes `marker` to the
  // file "ran", its arguments (each ended by a 0 byte) to "args", then runs `rest`. It also
  // writes to its standard output and error, which must reach nobody.
  std::string Installer(const std::string& name, const std::string& marker,
                        const std::string& rest) const {
    return dir_.Write(name,
                      "#!/bin/sh\necho " + marker + " >> " + Path("ran") +
                          "\nprintf '%s\\0' \"$@\" > " + Path("args") +
                          "\necho noise; echo noise >&2\n" + rest,
                      0755);
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // The module run with the configuration file and no scheduler to ask.
  ChildResult RunModule() const {
    ChildOptions options;
    options.extraEnvironment = {"CUPS_SERVER=" + Path("no-cupsd/cups.sock")};
    return RunChild(module_, {"--config-file=" + config_}, options);
  }

  std::vector<std::string> RecordedArguments() const {
    std::vector<std::string> args;
    const std::string text = ReadFile(Path("args"));
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(text.substr(start, end - start));
    }
    return args;
  }

  TempDir dir_;
  std::string module_;
  std::string config_;
};

TEST_F(PrinterInstallationProcessTest, NoInstallerAnywhere) {
  const ChildResult result = RunModule();
  EXPECT_EQ(result.out, kNotFound +
                            "Quillet Error: Failed to find the printer driver installer "
                            "'install'\n" +
                            kInstallFailed);
  EXPECT_EQ(result.exitStatus, kPrinterSetUpFailed);
  EXPECT_EQ(result.signal, 0);
}

TEST_F(PrinterInstallationProcessTest, InstallerBesideSucceedsButCreatesNoPrinter) {
  Installer("install", "beside", "exit 0\n");
  const ChildResult result = RunModule();
  EXPECT_EQ(result.out, kNotFound + "\n" + kStillMissing + kInstallFailed);
  EXPECT_EQ(result.exitStatus, kPrinterSetUpFailed);
  EXPECT_EQ(ReadFile(Path("ran")), "beside\n");
  EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{"/s", kPrinter}));
}

TEST_F(PrinterInstallationProcessTest, PdfConverterInstallerIsPreferred) {
  Installer("PDFConverter/install", "pdfconverter", "exit 0\n");
  Installer("install", "beside", "exit 0\n");
  const ChildResult result = RunModule();
  EXPECT_EQ(result.out, kNotFound + "\n" + kStillMissing + kInstallFailed);
  EXPECT_EQ(result.exitStatus, kPrinterSetUpFailed);
  EXPECT_EQ(ReadFile(Path("ran")), "pdfconverter\n");
  EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{"/s", kPrinter}));
}

TEST_F(PrinterInstallationProcessTest, SlowFailingInstallerGetsDotsThenTheFailureLine) {
  Installer("PDFConverter/install", "pdfconverter", "sleep 2.5\nexit 3\n");
  const ChildResult result = RunModule();
  EXPECT_EQ(result.exitStatus, kPrinterSetUpFailed);
  EXPECT_EQ(ReadFile(Path("ran")), "pdfconverter\n");

  // One dot per second of waiting: two, or three on a slow machine. Everything else is exact.
  const std::string tail =
      "\nQuillet Error: Printer installer failed, see the file install.log.\n" + kInstallFailed;
  const std::string& out = result.out;
  ASSERT_GE(out.size(), kNotFound.size() + tail.size()) << out;
  EXPECT_EQ(out.substr(0, kNotFound.size()), kNotFound);
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  const std::string dots =
      out.substr(kNotFound.size(), out.size() - kNotFound.size() - tail.size());
  EXPECT_TRUE(dots == ".." || dots == "...") << "between the lines: '" << dots << "'";
}

TEST_F(PrinterInstallationProcessTest, InstallerThatCannotRunIsAStartFailure) {
  const std::string installer = dir_.Write("install", "#!/bin/sh\nexit 0\n", 0644);
  const ChildResult result = RunModule();
  EXPECT_EQ(result.out, kNotFound + "Quillet Error: ShellExecuteEx for '" + installer +
                            "' failed with error code " + std::to_string(EACCES) + "\n" +
                            "Quillet Error: Failed to start the printer installer '" + installer +
                            "'\n" + kInstallFailed);
  EXPECT_EQ(result.exitStatus, kPrinterSetUpFailed);
}

}  // namespace
}  // namespace quillet_test
