// Jobs that another program prints to the PDF printer while the module waits for them
// (printing method ExternalProcessToPrint), through the real installer, driver plugin, backend
// and a private print server; an SDK stand-in reads the shared record back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/sample_pdf.h"

namespace quillet_test {
namespace {

constexpr const char* kQueue = PDF_PRINTER_QUEUE;

// Polls `ready` every 20 ms for at most `seconds`; whether it became true.
template <typename Condition>
bool WaitUntil(Condition ready, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// The installed printer and one module run in the background, waiting for printed jobs.
class WaitingModule : public testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(printer_.ready()) << printer_.why();
  }
  void TearDown() override {
    if (module_.joinable())
      module_.join();
  }

  std::string Path(const std::string& name) const { return printer_.files().path() + "/" + name; }

  // Starts the module with the printing method (ExternalProcessToPrint unless given) and waits
  // until its listener has claimed the user's jobs; false when no claim appeared.
  bool StartModule(const std::string& output, int method = 3) {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    const std::string config = printer_.files().Write(
        "config.json", "{\"output-file\": \"" + output +
                           "\", \"printing-method\": " + std::to_string(method) + "}");
    module_ = std::thread([this, bin, config] {
      run_ =
          RunChild(bin + "/sdk_standin",
                   {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                   WithEnvironment(printer_.environment(), 90));
    });
    const std::filesystem::path folder = printer_.cupsd().spoolDir() + "/" + kQueue;
    return WaitUntil(
        [&] {
          std::error_code error;
          for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("user-", 0) == 0 && name.size() > 6 &&
                name.compare(name.size() - 6, 6, ".claim") == 0)
              return true;
          }
          return false;
        },
        20);
  }

  // Waits for the module's run to end; what the stand-in printed.
  const ChildResult& Finish() {
    module_.join();
    return run_;
  }

  InstalledPrinter printer_;
  std::thread module_;
  ChildResult run_;
};

// ExternalProcessToPrint asks the driver for the jobs others print; a run of method None
// gets them through the driver's printer session alone.
class WaitingModuleOfMethod : public WaitingModule, public testing::WithParamInterface<int> {};

TEST_P(WaitingModuleOfMethod, AJobPrintedWithLpByAnotherProcessBecomesThePdf) {
  const std::string output = Path("external.pdf");
  ASSERT_TRUE(StartModule(output, GetParam())) << "the module never claimed jobs";
  const std::string input = printer_.files().Write("four.pdf", MakePdf(4));
  const int jobId = printer_.cupsd().SubmitJob(kQueue, input);
  ASSERT_GT(jobId, 0) << printer_.cupsd().ErrorLog();

  const ChildResult& run = Finish();
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << printer_.cupsd().ErrorLog();
  const std::string id = std::to_string(jobId);
  EXPECT_NE(run.out.find("\nQuillet Status: ReadyToPrint\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Quillet Status: Done, JobID: " + id + ", Pages printed: 4\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("sdk: record magic=CORV status=3 job-id=" + id + " pages-printed=4"),
            std::string::npos)
      << run.out;
  const ChildResult info = RunChild("/usr/bin/pdfinfo", {output});
  ASSERT_EQ(info.exitStatus, 0) << info.err;
  EXPECT_TRUE(std::regex_search(info.out, std::regex("Pages:\\s+4\n"))) << info.out;
}

INSTANTIATE_TEST_SUITE_P(Methods, WaitingModuleOfMethod, testing::Values(3, 0),
                         [](const auto& info) {
                           return info.param == 3 ? std::string("external") : std::string("none");
                         });

// A job cancelled while its PDF is still being streamed to the module: the stream breaks, the
// driver reports the job cancelled, and the run ends with -1.
TEST_F(WaitingModule, AJobCancelledWhileStreamingEndsTheRunCancelled) {
  ASSERT_TRUE(StartModule(Path("cancelled.pdf"))) << "the module never claimed jobs";
  // The backend is sending the PDF's beginning while the rest is still being made.
  const std::string input = printer_.files().Write("slow.ps", SlowPostScript());
  const int jobId = printer_.cupsd().SubmitJob(kQueue, input);
  ASSERT_GT(jobId, 0) << printer_.cupsd().ErrorLog();
  const std::string id = std::to_string(jobId);
  const std::string sending = "[Job " + id + "] Sending the job to the Quillet module";
  ASSERT_TRUE(
      WaitUntil([&] { return printer_.cupsd().ErrorLog().find(sending) != std::string::npos; }, 30))
      << printer_.cupsd().ErrorLog();
  ASSERT_EQ(printer_.cupsd().RunClient("/usr/bin/cancel", {id}).exitStatus, 0);

  const ChildResult& run = Finish();
  EXPECT_EQ(run.exitStatus, 255) << run.out << run.err << printer_.cupsd().ErrorLog();
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\nQuillet Status: Cancelled, JobID: " + id + ", Pages printed: 0\n")))
      << run.out;
  EXPECT_NE(run.out.find("sdk: record magic=CORV status=5 job-id=" + id), std::string::npos)
      << run.out;
  EXPECT_FALSE(std::filesystem::exists(Path("cancelled.pdf")));
}

}  // namespace
}  // namespace quillet_test
