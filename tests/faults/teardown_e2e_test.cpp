// The end of a run ends everything the run started: whichever way a conversion is stopped (the
// tool's --timeout, Ctrl-C to the tool, SIGTERM or SIGKILL to the module) while the office suite
// prints a document (launched, or converted by the driver for BatchConvert), neither the suite,
// nor the shell around it, nor anything they started is left, and a module asked to stop stops
// at once, without waiting for the suite. Through the real tool, module, installer, driver plugin
// and backend on a private print server, with a stand-in suite that hangs and ignores SIGTERM, and
// with the real suite on a long document. What is looked for afterwards: any live process of the
// run's process group, and any that carries the run's mark in its environment (which every
// descendant inherits, also one that left the group).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fault_support.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/installed_printer.h"
#include "support/process_table.h"

namespace quillet_test {
namespace {

// How long after the run's end anything of it may still be seen.
constexpr double kGroupEndsWithin = 2;
constexpr const char* kMarkVariable = "QUILLET_TEST_TEARDOWN_MARK";

enum class Suite { HungStandIn, RealOnALongDocument };
enum class RunEnd { ToolTimeout, SigintToTool, SigtermToModule, SigkillToModule };

enum class Method { Launch, Batch };

using TeardownCase = std::tuple<Suite, RunEnd, Method>;

std::string SuiteName(Suite suite) {
  return suite == Suite::HungStandIn ? "hung_stand_in_suite" : "real_suite_long_document";
}

std::string EndName(RunEnd end) {
  switch (end) {
    case RunEnd::ToolTimeout:
      return "tool_timeout";
    case RunEnd::SigintToTool:
      return "sigint_to_tool";
    case RunEnd::SigtermToModule:
      return "sigterm_to_module";
    case RunEnd::SigkillToModule:
      return "sigkill_to_module";
  }
  return "";
}

// The real suite's program; "" when it is not installed.
std::string RealSuite() {
  for (const char* program : {"/usr/bin/soffice", "/usr/bin/libreoffice"}) {
    if (::access(program, X_OK) == 0)
      return program;
  }
  return {};
}

// A stand-in for the suite's installation: its program is a script that never converts, ignores
// SIGTERM, and starts a program of its own that does the same (as the suite's launcher starts
// the suite). It counts as an installation with the word processor, and is found on PATH.
struct StandInSuite {
  explicit StandInSuite(const TempDir& dir) {
    const std::string program = dir.path() + "/standin-suite/program";
    std::filesystem::create_directories(program);
    dir.Write("standin-suite/program/libswlo.so", "");
    dir.Write("standin-suite/program/soffice", "#!/bin/sh\ntrap '' TERM\nsleep 100000 &\nwait\n",
              0755);
    std::filesystem::create_directories(dir.path() + "/standin-bin");
    std::filesystem::create_symlink(program + "/soffice", dir.path() + "/standin-bin/soffice");
    bin = dir.path() + "/standin-bin";
  }
  std::string bin;
};

// A long word-processor document that the real suite takes several seconds to print, made once.
class LongDocument {
 public:
  static const std::string& Path() {
    static LongDocument document;
    return document.path_;
  }

 private:
  LongDocument() {
    std::string text;
    for (int line = 1; line <= 100000; ++line)
      text += "Line " + std::to_string(line) + " of a long report that the suite lays out\n";
    const std::string source = dir_.Write("long.txt", text);
    const TempDir profile;
    RunChild(RealSuite(),
             {"-env:UserInstallation=file://" + profile.path(), "--headless", "--convert-to", "odt",
              "--outdir", dir_.path(), source},
             {{"HOME=" + profile.path()}, "", 300});
    if (::access((dir_.path() + "/long.odt").c_str(), R_OK) == 0)
      path_ = dir_.path() + "/long.odt";
  }
  TempDir dir_;
  std::string path_;
};

class RunTeardown : public testing::TestWithParam<TeardownCase> {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    if (std::get<0>(GetParam()) == Suite::RealOnALongDocument && RealSuite().empty())
      GTEST_SKIP() << "the office suite is not installed";
    ASSERT_TRUE(printer_.ready()) << printer_.why();
  }

  std::string Bin(const std::string& name) const {
    return TestEnv("QUILLET_TEST_BIN_DIR") + "/" + name;
  }

  // The module: the tool's child that carries a region.
  pid_t FindModule() const {
    for (const pid_t child : ChildrenOf(tool_->pid())) {
      if (!RegionGuidOf(child).empty())
        return child;
    }
    return 0;
  }

  // The live process of the run that shows the suite at work, by the run's mark.
  const ProcessEntry* SuiteAtWork(const std::vector<ProcessEntry>& live, Suite suite) const {
    const std::string sign = suite == Suite::HungStandIn ? "sleep 100000" : "soffice.bin";
    for (const ProcessEntry& entry : live) {
      const std::string environment = ReadFile("/proc/" + std::to_string(entry.pid) + "/environ");
      if (entry.commandLine.find(sign) != std::string::npos &&
          environment.find(mark_) != std::string::npos)
        return &entry;
    }
    return nullptr;
  }

  // What a failing row left running goes, so that it cannot disturb the rows after it.
  void TearDown() override {
    for (const ProcessEntry& entry : LiveProcesses()) {
      const std::string environment = ReadFile("/proc/" + std::to_string(entry.pid) + "/environ");
      if (entry.pid != ::getpid() && environment.find(mark_) != std::string::npos)
        ::kill(entry.pid, SIGKILL);
    }
  }

  InstalledPrinter printer_;
  std::unique_ptr<Background> tool_;
  std::string mark_ = std::to_string(::getpid()) + "-" +
                      testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_P(RunTeardown, NothingTheRunStartedOutlivesIt) {
  const auto [suite, end, method] = GetParam();
  std::vector<std::string> environment = printer_.environment();
  environment.push_back(std::string(kMarkVariable) + "=" + mark_);
  std::string input;
  std::unique_ptr<StandInSuite> standIn;
  if (suite == Suite::HungStandIn) {
    standIn = std::make_unique<StandInSuite>(printer_.files());
    environment.push_back("PATH=" + standIn->bin + ":" + std::getenv("PATH"));
    input = printer_.files().Write("report.odt", "PK\x03\x04 a stand-in's document");
  } else {
    input = LongDocument::Path();
    ASSERT_FALSE(input.empty()) << "the long document could not be made";
  }
  std::vector<std::string> arguments = {"--module=" + Bin("QuilletModule"),
                                        "-v",
                                        "--method",
                                        method == Method::Launch ? "launch" : "batch",
                                        input,
                                        "-o",
                                        printer_.files().path() + "/out.pdf"};
  if (end == RunEnd::ToolTimeout) {
    arguments.insert(arguments.begin(), {"--timeout", "6"});
  }
  tool_ = std::make_unique<Background>(Bin("quillet-convert"), arguments, environment,
                                       printer_.files().path() + "/tool.out");

  // The suite at work, in the run's group: not the tool's, not ours.
  pid_t group = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<ProcessEntry> live = LiveProcesses();
        const ProcessEntry* working = SuiteAtWork(live, suite);
        group = working != nullptr ? working->group : 0;
        return group != 0 || tool_->WaitFor(0).has_value();
      },
      60))
      << "the suite was not seen at work\n"
      << tool_->out() << tool_->err();
  ASSERT_NE(group, 0) << "the run ended before the suite was seen\n" << tool_->err();
  EXPECT_NE(group, ::getpgrp());
  EXPECT_NE(group, ::getpgid(tool_->pid()));
  const pid_t module = FindModule();
  ASSERT_NE(module, 0);
  EXPECT_NE(group, ::getpgid(module));

  // The real suite is given a moment to be deep in the document.
  if (suite == Suite::RealOnALongDocument && end != RunEnd::ToolTimeout)
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  switch (end) {
    case RunEnd::ToolTimeout:
      break;
    case RunEnd::SigintToTool:
      ASSERT_EQ(::kill(tool_->pid(), SIGINT), 0);
      break;
    case RunEnd::SigtermToModule:
      ASSERT_EQ(::kill(module, SIGTERM), 0);
      break;
    case RunEnd::SigkillToModule:
      ASSERT_EQ(::kill(module, SIGKILL), 0);
      break;
  }
  const std::optional<int> status = tool_->WaitFor(60);
  ASSERT_TRUE(status.has_value()) << "the run did not end\n" << tool_->err();
  EXPECT_EQ(*status, end == RunEnd::SigintToTool ? 128 + SIGINT : 1) << tool_->err();
  // The module ended on its own: the tool did not have to kill it after its grace time.
  if (end != RunEnd::SigkillToModule) {
    EXPECT_EQ(tool_->err().find("killed by SIGKILL"), std::string::npos) << tool_->err();
  }

  EXPECT_TRUE(WaitUntil([&] { return LiveInGroup(group).empty(); }, kGroupEndsWithin))
      << LiveInGroup(group);
  EXPECT_TRUE(WaitUntil([&] { return LiveWithMark(mark_).empty(); }, kGroupEndsWithin))
      << LiveWithMark(mark_);
}

// A row's name rather than its bytes, where GoogleTest shows the parameter (found through the
// enums' namespace).
void PrintTo(const TeardownCase& c, std::ostream* os) {
  *os << SuiteName(std::get<0>(c)) << "_" << EndName(std::get<1>(c))
      << (std::get<2>(c) == Method::Batch ? "_batch" : "");
}

std::string CaseName(const testing::TestParamInfo<TeardownCase>& info) {
  return SuiteName(std::get<0>(info.param)) + "_" + EndName(std::get<1>(info.param)) +
         (std::get<2>(info.param) == Method::Batch ? "_batch" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunTeardown,
    testing::Combine(testing::Values(Suite::HungStandIn, Suite::RealOnALongDocument),
                     testing::Values(RunEnd::ToolTimeout, RunEnd::SigintToTool,
                                     RunEnd::SigtermToModule, RunEnd::SigkillToModule),
                     testing::Values(Method::Launch)),
    CaseName);

// The driver converts the document itself, inside the module's call: a stop signal must reach
// it there too (a hung suite would otherwise hold the module until the conversion's time limit).
INSTANTIATE_TEST_SUITE_P(BatchEnds, RunTeardown,
                         testing::Combine(testing::Values(Suite::HungStandIn),
                                          testing::Values(RunEnd::SigintToTool,
                                                          RunEnd::SigtermToModule,
                                                          RunEnd::SigkillToModule),
                                          testing::Values(Method::Batch)),
                         CaseName);

}  // namespace
}  // namespace quillet_test
