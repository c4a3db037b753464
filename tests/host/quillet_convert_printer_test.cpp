// quillet-convert asks the print server about the printer before it starts a module: a private
// cupsd with a queue that is ours, one that is not, and names that are not there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_run.h"
#include "support/child_process.h"
#include "support/private_cupsd.h"

namespace {

using quillet_host_test::ConvertPath;
using quillet_host_test::StandinPath;
using quillet_test::ChildResult;
using quillet_test::RunChild;
using quillet_test::TempDir;

class PrinterCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quillet_test::PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    const std::string backend = "#!/bin/sh\ncat > /dev/null\n";
    cupsd_.AddBackend("quillet", backend);
    cupsd_.AddBackend("otherdev", backend);
    ASSERT_TRUE(cupsd_.Start()) << cupsd_.ErrorLog();
    std::string error;
    ASSERT_TRUE(cupsd_.AddQueue("Ours", "ours", "quillet:/", "", {}, &error)) << error;
    ASSERT_TRUE(cupsd_.AddQueue("Other", "other", "otherdev:/", "", {}, &error)) << error;
    ASSERT_TRUE(cupsd_.AddQueue("Ours-member-1", "slot", "quillet:/Ours", "", {}, &error)) << error;
    input_ = dir_.Write("doc.txt", "touch:" + dir_.path() + "/started;pdf;status:2;status:3:1:1");
  }

  ChildResult Convert(std::vector<std::string> args) {
    args.insert(args.begin(), {"--module=" + StandinPath(), input_, "-o", dir_.path() + "/d.pdf"});
    return RunChild(ConvertPath(), args,
                    quillet_test::WithEnvironment({cupsd_.ServerEnvironment()}));
  }

  bool ModuleStarted() const { return ::access((dir_.path() + "/started").c_str(), F_OK) == 0; }

  // Whether the scheduler has the queue.
  bool HasQueue(const std::string& queue) const {
    return cupsd_.RunClient("/usr/bin/lpstat", {"-p", queue}).exitStatus == 0;
  }

  quillet_test::PrivateCupsd cupsd_;
  TempDir dir_;
  std::string input_;
};

TEST_F(PrinterCheck, OurQueueIsUsed) {
  const ChildResult r = Convert({"--printer", "Ours"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(ModuleStarted());
}

TEST_F(PrinterCheck, AMisspeltPrinterIsNotInstalled) {
  const ChildResult r = Convert({"--printer", "Typo Printr"});
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_NE(r.err.find("there is no printer 'Typo Printr' (queue 'Typo_Printr')"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("add --install"), std::string::npos) << r.err;
  EXPECT_FALSE(ModuleStarted());
  EXPECT_FALSE(HasQueue("Typo_Printr"));
}

TEST_F(PrinterCheck, InstallIsSaidBeforeItIsDone) {
  // With --install the module is started to install it (the stand-in only says so).
  ChildResult r = Convert({"--printer", "New One", "--install"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("the printer 'New One' is not installed; it will be installed as the "
                       "queue 'New_One'"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(ModuleStarted());
}

// The default printer is installed by the module without being asked: the tool asks the print
// server nothing before, and tells of the installation once the module says it has made one.
TEST_F(PrinterCheck, TheDefaultPrinterIsLeftToTheModule) {
  const std::string tried =
      "say:Quillet Info: Printer 'Corvane PDF Printer' not found, trying to install it...;";
  const std::string installed =
      "the printer 'Corvane PDF Printer' was not installed; it has been "
      "installed as the queue 'Corvane_PDF_Printer' of the print server " +
      cupsd_.server();
  input_ = dir_.Write("doc.txt", "touch:" + dir_.path() + "/started;" + tried +
                                     "say:Quillet Info: Printer 'Corvane PDF Printer' "
                                     "successfully installed;pdf;status:2;status:3:1:1");
  ChildResult r = Convert({});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find(installed), std::string::npos) << r.err;
  EXPECT_TRUE(ModuleStarted());
  // A module that only tried: its installer failed, and nothing was installed.
  input_ = dir_.Write("doc.txt", tried +
                                     "say:Quillet Error: Printer installer failed, see the file "
                                     "install.log.;say:Quillet Error: Failed to install printer "
                                     "'Corvane PDF Printer'.;exit:-3");
  r = Convert({});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(r.err.find("it has been installed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Quillet Error: Printer installer failed"), std::string::npos) << r.err;
  // A queue of the default printer's name that is not ours: the module's own lines refuse it,
  // and the tool's hint follows them.
  std::string error;
  ASSERT_TRUE(cupsd_.AddQueue("Corvane_PDF_Printer", "not ours", "otherdev:/", "", {}, &error))
      << error;
  input_ = dir_.Write("doc.txt", "say:Quillet Error: Failed to initialize Zendrel.;exit:-3");
  r = Convert({});
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("Quillet Error: Failed to initialize Zendrel.\n"
                       "doc.txt: hint: this queue is not a Quillet PDF printer"),
            std::string::npos)
      << r.err;
}

// A pool member named directly is refused in plain words before any module starts, instead of
// the driver's raw error code.
TEST_F(PrinterCheck, APoolMemberIsRefusedAndThePrinterNamed) {
  const ChildResult r = Convert({"--printer", "Ours-member-1"});
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_NE(r.err.find("the queue 'Ours-member-1' is an internal conversion slot"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(ModuleStarted());
}

TEST_F(PrinterCheck, AQueueThatIsNotOursIsRefused) {
  const ChildResult r = Convert({"--printer", "Other", "--json"});
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_NE(r.err.find("the queue 'Other' is not a Quillet PDF printer"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\"error\":\"the queue 'Other' is not a Quillet PDF printer"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(ModuleStarted());
}

}  // namespace
