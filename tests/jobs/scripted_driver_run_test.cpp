// Whole runs on the real core with the real POSIX run loop and plugin loader, driven by the
// scripted driver plugin: events fired inside the driver's calls and events that arrive later
// through the descriptor the loop watches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/posix/library_loader_posix.h"
#include "platform/posix/run_loop_posix.h"
#include "settings/status.h"
#include "support/child_process.h"
#include "support/run_fixture.h"

namespace quillet_test {
namespace {

using quillet_protocol::PrintingMethod;

// The doubles' ports, with the real run loop and loader in place of theirs.
class ScriptedRun {
 public:
  explicit ScriptedRun(const std::string& script)
      : loader_(loop_),
        ports_{
            fakes_.console,     fakes_.clock,    fakes_.files, fakes_.module, fakes_.sharedMemory,
            fakes_.spooler,     fakes_.launcher, loop_,        loader_,       fakes_.shell,
            fakes_.userSettings} {
    const std::string library = TestEnv("QUILLET_TEST_BIN_DIR") + "/../lib/libscripted_driver.so";
    fakes_.spooler.printers.insert(RunFixture::kPrinter);
    fakes_.spooler.driverFiles = {quillet_common::Utf8ToWide(library)};
    fakes_.files.readable.insert(RunFixture::kInput);
    quillet_protocol::SetFieldText(layout_.record.inputFile, RunFixture::kInput);
    quillet_protocol::SetFieldText(layout_.record.outputFile, u"/out/report.pdf");
    setenv("QUILLET_SCRIPTED_DRIVER", dir_.Write("script", script).c_str(), 1);
    setenv("QUILLET_SCRIPTED_DRIVER_LOG", (dir_.path() + "/log").c_str(), 1);
  }
  ~ScriptedRun() {
    unsetenv("QUILLET_SCRIPTED_DRIVER");
    unsetenv("QUILLET_SCRIPTED_DRIVER_LOG");
  }

  std::int32_t Run(PrintingMethod method) {
    layout_.record.printingMethod = static_cast<std::int32_t>(method);
    fakes_.sharedMemory.regions[RunFixture::kRegion] = MakeSdkRegion(layout_);
    const std::vector<std::u16string> args = {
        u"QuilletModule", u"--config-id=" + std::u16string(RunFixture::kRegion)};
    return quillet_core::RunModule(ports_, sink_, args);
  }

  std::string Log() const {
    std::ifstream in(dir_.path() + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::int32_t Pages() const {
    return ReadI32(fakes_.sharedMemory.regions.at(RunFixture::kRegion),
                   32 + offsetof(quillet_protocol::ModuleSettings, pagesPrinted));
  }
  const std::string& Console() const { return fakes_.console.text; }

 private:
  TempDir dir_;
  FakePorts fakes_;
  quillet_core::posix::PosixRunLoop loop_;
  quillet_core::posix::PosixLibraryLoader loader_;
  quillet_core::platform::Ports ports_;
  quillet_core::CATLQuilletModule sink_;
  SdkRegionLayout layout_;
};

TEST(ScriptedDriverRunTest, BatchConvertWithItsEventsInsideTheCall) {
  // Each pair is an event number and a job id. Job 7 starts with 2, prints a page with each of the
  // three 6s and finishes with 4, all before the conversion call returns, which gives "Pages
  // printed: 3".
  ScriptedRun run("on method 40: 2 7; 6 7; 6 7; 6 7; 4 7\n");
  ASSERT_EQ(run.Run(PrintingMethod::BatchConvert), 0);
  EXPECT_EQ(run.Console(),
            "Quillet Status: ReadyToPrint\n"
            "Quillet Warning: Could not find associated application on the system to print this "
            "type of file '.txt'\n"
            "Quillet Info: Printing to PDF Printer using BatchConvert('/docs/report.txt')\n"
            "Quillet Status: Done, JobID: 7, Pages printed: 3\n");
  EXPECT_EQ(run.Pages(), 3);
  // The configuration in its order, the conversion, then the teardown's calls.
  const std::string log = run.Log();
  const std::vector<std::string> expectedInOrder = {"create",
                                                    "method 27 BSTR:Corvane PDF Printer",
                                                    "method 18",
                                                    "put 10 BSTR:/out/report.pdf",
                                                    "put 127 BOOL:false",
                                                    "method 40 BSTR:/docs/report.txt",
                                                    "unadvise 1",
                                                    "method 26",
                                                    "release"};
  // Each search starts where the previous match ended, so the lines must appear in this order
  // while other calls may stand between them. If one is missing, the whole log is shown.
  std::size_t at = 0;
  for (const std::string& line : expectedInOrder) {
    const std::size_t found = log.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << " missing after offset " << at << " in\n" << log;
    at = found + line.size();
  }
}

TEST(ScriptedDriverRunTest, EventsFromTheWatchedDescriptorEndAJobPrintedElsewhere) {
  // Nothing is raised inside a call here. The events for job 11 come later, so the loop must stay
  // alive with no job in the table and wake up for the descriptor. The two 6s give two pages.
  ScriptedRun run("after 20ms: 2 11; 6 11; 6 11; 4 11\n");
  ASSERT_EQ(run.Run(PrintingMethod::ExternalProcessToPrint), 0);
  EXPECT_EQ(run.Console(),
            "Quillet Status: ReadyToPrint\n"
            "Quillet Status: Done, JobID: 11, Pages printed: 2\n");
  EXPECT_NE(run.Log().find("method 30 BOOL:true\n"), std::string::npos);
}

TEST(ScriptedDriverRunTest, AFailingConfigurationCallEndsTheSetUp) {
  // The words after the code are the driver's description, which the message repeats in brackets.
  // Set-up fails, so no ready line is printed.
  ScriptedRun run("fail put 10 0x80070005 access denied\n");
  EXPECT_EQ(run.Run(PrintingMethod::BatchConvert), -3);
  EXPECT_EQ(run.Console(),
            "Quillet Error: The driver failed the configuration call 10 with error 0x80070005 "
            "(access denied)\n");
  EXPECT_NE(run.Log().find("method 26\n"), std::string::npos);  // the teardown ran in full
}

}  // namespace
}  // namespace quillet_test
