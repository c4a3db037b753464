// What a launched print goes to: the driver's preset of the queue in the user's lpoptions, which
// carries the conversion's secret and its sheet's media. Through the real module, installer,
// driver plugin and backend on a private print server, with a home of the test's own: an
// application started through the user's mailcap (`lp` without options) gets its own document
// when many run at once, a second user's jobs sent in the converting user's name are refused,
// launched text and pictures come out at 100 % on A4, and the lpoptions file is afterwards what
// it was before, also after a run stopped by SIGTERM; the preset a run killed outright left is
// removed by the next run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/posix/process_start_time.h"
#include "common/posix/program_search.h"
#include "protocol/office_suite.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/installed_printer.h"
#include "support/pdf_reading.h"
#include "support/sample_pdf.h"
#include "support/test_user.h"

namespace quillet_test {
namespace {

constexpr const char* kQueue = PDF_PRINTER_QUEUE;
constexpr int kAtOnce = 12;
constexpr double kA4Width = 595.28, kA4Height = 841.89;
constexpr const char* kA4 = "\"page-width\": 210, \"page-height\": 297";

// Entries of the user's that have nothing to do with the run: they must survive it untouched.
constexpr const char* kUnrelatedLpoptions =
    "Dest Other_Queue sides=two-sided-long-edge\nDest Other_Queue/draft print-quality=3";

// A picture of `width` x `height` pixels, all blue.
std::string BluePng(const TempDir& dir, const std::string& name, int width, int height) {
  const std::string content =
      "0 0 1 rg 0 0 " + std::to_string(width) + " " + std::to_string(height) + " re f\n";
  const std::string pdf = dir.Write(
      name + "-source.pdf",
      PdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                          std::to_string(height) + "] /Contents 4 0 R >>",
                      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "endstream"}));
  const std::string base = dir.path() + "/" + name;
  RunChild("/usr/bin/pdftoppm", {"-png", "-singlefile", "-r", "72", pdf, base});
  return base + ".png";
}

// The first page's size, as `pdfinfo` reads it.
std::pair<double, double> PageSize(const std::string& pdf) {
  const ChildResult info = RunChild("/usr/bin/pdfinfo", {pdf});
  std::smatch m;
  if (!std::regex_search(info.out, m, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+)")))
    return {0, 0};
  return {std::stod(m[1]), std::stod(m[2])};
}

// Where things are painted on the first page: the words with their boxes for text (pdftotext
// -bbox), the bounds of the blue pixels at 72 dpi for a picture; one line each, rounded to
// whole points, so that two outputs typeset alike give the same lines.
std::string Placement(const std::string& pdf, const TempDir& dir) {
  std::string placed;
  const std::string bbox = RunChild("/usr/bin/pdftotext", {"-bbox", "-l", "1", pdf, "-"}).out;
  const std::regex word(
      "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)");
  for (std::sregex_iterator it(bbox.begin(), bbox.end(), word), end; it != end; ++it) {
    placed += (*it)[5].str();
    for (int i = 1; i <= 4; ++i)
      placed += " " + std::to_string(std::lround(std::stod((*it)[i])));
    placed += "\n";
  }
  int status = 0;
  if (const auto blue = BluePixelBounds(pdf, 1, dir.path() + "/render", status))
    placed += "blue " + std::to_string(blue->left) + " " + std::to_string(blue->top) + " " +
              std::to_string(blue->right) + " " + std::to_string(blue->bottom) + "\n";
  return placed;
}

class LaunchDestination : public testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(printer_.ready()) << printer_.why();
    // Made-up types that only the user's own mailcap prints: "note" with plain `lp`, "stop" with
    // a script that shows what it was given to print to and then stops the module with SIGTERM.
    // "kill" kills the module outright, "hold" prints once the test makes the file "release".
    Home(".mime.types",
         "application/x-quillet-note qnote\napplication/x-quillet-stop qstop\n"
         "application/x-quillet-kill qkill\napplication/x-quillet-hold qhold\n"
         "text/plain txt\nimage/png png\n");
    Home(".mailcap",
         "application/x-quillet-note; true; print=lp %s\n"
         "application/x-quillet-stop; true; print=sh \"$HOME/stop.sh\" %s\n"
         "application/x-quillet-kill; true; print=sh \"$HOME/stop.sh\" KILL %s\n"
         "application/x-quillet-hold; true; print=sh \"$HOME/hold.sh\" %s\n");
    Home("hold.sh", "while [ ! -e \"$HOME/release\" ]; do sleep 0.05; done\nlp \"$1\"\n");
    Home("stop.sh",
         "signal=TERM; [ \"$1\" = KILL ] && signal=KILL\n"
         "lpoptions -p \"$PRINTER\" > \"$HOME/seen-options\" 2>&1\n"
         "cp \"$HOME/.cups/lpoptions\" \"$HOME/seen-lpoptions\"\n"
         "p=$PPID\n"
         "while [ \"$p\" -gt 1 ]; do\n"
         "  if [ \"$(cat /proc/$p/comm)\" = QuilletModule ]; then kill -$signal $p; exit 0; fi\n"
         "  p=$(cut -d' ' -f4 /proc/$p/stat)\n"
         "done\nexit 1\n");
    std::filesystem::create_directories(HomePath(".cups"));
    ::chmod(HomePath(".cups").c_str(), 0700);
    Home(".cups/lpoptions", kUnrelatedLpoptions, 0640);
  }

  std::string HomePath(const std::string& name) const {
    return printer_.files().path() + "/home/" + name;
  }
  std::string Home(const std::string& name, const std::string& content, int mode = 0644) const {
    return printer_.files().Write("home/" + name, content, mode);
  }
  std::string Path(const std::string& name) const { return printer_.files().path() + "/" + name; }

  // A whole module run through the SDK stand-in, with extra JSON settings.
  ChildResult Convert(const std::string& input, const std::string& output, int method,
                      const std::string& extra = "",
                      const std::vector<std::string>& environment = {}) const {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    const std::string config =
        printer_.files().Write("config-" + std::to_string(++runs_) + ".json",
                               "{\"input-file\": \"" + input + "\", \"output-file\": \"" + output +
                                   "\", \"printing-method\": " + std::to_string(method) +
                                   (extra.empty() ? "" : ", " + extra) + "}");
    return RunChild(bin + "/sdk_standin",
                    {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                    WithEnvironment(With(printer_.environment(), environment), 120));
  }

  static std::vector<std::string> With(std::vector<std::string> base,
                                       const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  }

  // The user's lpoptions file as it must be after every run: as it was, mode included.
  void ExpectLpoptionsAsBefore() const {
    EXPECT_EQ(ReadFile(HomePath(".cups/lpoptions")), kUnrelatedLpoptions);
    struct stat info {};
    ASSERT_EQ(::stat(HomePath(".cups/lpoptions").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }

  InstalledPrinter printer_;
  mutable std::atomic<int> runs_{0};
};

// Many conversions at once through the user's mailcap entry, whose `lp` knows nothing of the
// conversion; while they run, a second user (when the test may make one) keeps trying to send a
// document of his own in the converting user's name. Each PDF holds its own document alone.
TEST_F(LaunchDestination, MailcapLaunchesAtOnceEachGetTheirOwnDocumentAndNoIntrudersJob) {
  std::string why;
  const std::unique_ptr<TestUser> intruder = TestUser::Create(why);
  std::atomic<bool> stop{false};
  std::atomic<int> injected{0};
  std::thread injector;
  if (intruder != nullptr) {
    // The intruder reaches the private server's socket, as any local user reaches the real one.
    for (std::filesystem::path dir = printer_.cupsd().server(); dir != "/" && dir != "/tmp";
         dir = dir.parent_path()) {
      struct stat info {};
      if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        ::chmod(dir.c_str(), (info.st_mode & 07777) | 0011);
    }
    const std::string evil = "/tmp/quillet-launch-intruder-" + std::to_string(getpid()) + ".pdf";
    std::ofstream(evil) << MakePdf(1, 612, 792, "INTRUDER");
    ::chmod(evil.c_str(), 0644);
    const std::string me = getpwuid(geteuid())->pw_name;
    const std::string server = printer_.cupsd().ServerEnvironment();
    injector = std::thread([&, evil, me, server] {
      while (!stop) {
        const pid_t child = intruder->Fork([&] {
          const char* argv[] = {"lp", "-U", me.c_str(), "-d", kQueue, evil.c_str(), nullptr};
          const char* envp[] = {server.c_str(), nullptr};
          const int quiet = ::open("/dev/null", O_WRONLY);
          ::dup2(quiet, STDOUT_FILENO);
          ::dup2(quiet, STDERR_FILENO);
          ::execve("/usr/bin/lp", const_cast<char**>(argv), const_cast<char**>(envp));
          return 127;
        });
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
          ++injected;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::unlink(evil.c_str());
    });
  }
  std::vector<std::string> labels;
  std::vector<std::future<ChildResult>> runs;
  for (int i = 0; i < kAtOnce; ++i) {
    labels.push_back("Note" + std::to_string(i) + "x");
    const std::string input = printer_.files().Write("note" + std::to_string(i) + ".qnote",
                                                     MakePdf(1 + i % 3, 612, 792, labels.back()));
    runs.push_back(std::async(std::launch::async, [this, input, i] {
      return Convert(input, Path("note" + std::to_string(i) + ".pdf"), 2);
    }));
  }
  for (int i = 0; i < kAtOnce; ++i) {
    const ChildResult run = runs[i].get();
    const std::string pdf = Path("note" + std::to_string(i) + ".pdf");
    EXPECT_EQ(run.exitStatus, 0) << labels[i] << "\n" << run.out << run.err;
    const std::string text = RunChild("/usr/bin/pdftotext", {pdf, "-"}).out;
    EXPECT_NE(text.find(labels[i] + " 1"), std::string::npos) << pdf << ": " << text;
    for (int other = 0; other < kAtOnce; ++other) {
      if (other != i) {
        EXPECT_EQ(text.find(labels[other] + " "), std::string::npos) << pdf << ": " << text;
      }
    }
    EXPECT_EQ(text.find("INTRUDER"), std::string::npos) << pdf;
  }
  stop = true;
  if (injector.joinable())
    injector.join();
  if (intruder != nullptr) {
    // CUPS authenticates who prints: a job in another user's name never gets in.
    EXPECT_EQ(injected, 0);
  }
  ExpectLpoptionsAsBefore();
  if (intruder == nullptr)
    GTEST_SKIP() << "ran without the intruder: " << why;
}

// A page whose script writes a line, which only a browser shows.
constexpr const char* kScriptedPage =
    "<!DOCTYPE html><html><head><title>Launched</title><script>"
    "document.addEventListener('DOMContentLoaded', () => document.body.insertAdjacentHTML("
    "'afterbegin', '<p>WrittenByScript</p>'));</script></head>"
    "<body><h1>Launched page</h1><p>Some body text.</p></body></html>";

// Launched text and pictures are typeset by CUPS for the A4 sheet the host set, and HTML by the
// browser for it, not for the queue's Letter (or the suite's own paper) and then shrunk: their
// pages are A4 and everything sits where BatchConvert, which typesets for the same sheet, puts
// it.
TEST_F(LaunchDestination, LaunchedTextAndPicturesComeOutAtFullSizeOnTheHostsSheet) {
  std::string text;
  for (int line = 1; line <= 12; ++line)
    text += "line " + std::to_string(line) + " of a launched text\n";
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"text", printer_.files().Write("page.txt", text)},
      {"picture", BluePng(printer_.files(), "picture", 300, 200)},
      {"html", printer_.files().Write("page.html", kScriptedPage)}};
  for (const auto& [kind, input] : inputs) {
    const std::string batch = Path(kind + "-batch.pdf");
    const std::string launched = Path(kind + "-launched.pdf");
    const ChildResult batchRun = Convert(input, batch, 1, kA4);
    ASSERT_EQ(batchRun.exitStatus, 0) << batchRun.out << batchRun.err;
    const ChildResult launchRun = Convert(input, launched, 2, kA4);
    ASSERT_EQ(launchRun.exitStatus, 0) << launchRun.out << launchRun.err;
    const auto [width, height] = PageSize(launched);
    EXPECT_NEAR(width, kA4Width, 0.5) << kind;
    EXPECT_NEAR(height, kA4Height, 0.5) << kind;
    const std::string expected = Placement(batch, printer_.files());
    EXPECT_NE(expected, "") << kind << ": nothing found on the batch conversion's page";
    EXPECT_EQ(Placement(launched, printer_.files()), expected) << kind;
  }
  ExpectLpoptionsAsBefore();
}

// Without a browser, launched HTML is still printed: by the office suite, as before.
TEST_F(LaunchDestination, LaunchedHtmlWithoutABrowserIsPrintedByTheSuite) {
  if (quillet_common::posix::FindProgramBeside(
          quillet_protocol::OFFICE_PROGRAMS,
          quillet_protocol::OfficeComponentLibrary(quillet_protocol::OfficeComponent::Writer))
          .empty())
    GTEST_SKIP() << "no LibreOffice Writer installed";
  const std::string input = printer_.files().Write("page.html", kScriptedPage);
  const std::string output = Path("html-without-browser.pdf");
  const ChildResult run = Convert(input, output, 2, kA4, {"QUILLET_BROWSER=/nonexistent/browser"});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  const std::string text = RunChild("/usr/bin/pdftotext", {output, "-"}).out;
  EXPECT_NE(text.find("Launched page"), std::string::npos) << text;
  EXPECT_EQ(text.find("WrittenByScript"), std::string::npos) << "a browser printed it: " << text;
  ExpectLpoptionsAsBefore();
}

// A run stopped by SIGTERM while its launched command runs: the command printed to the preset,
// which libcups read back with the secret and the A4 media, and the lpoptions file is then as
// it was.
TEST_F(LaunchDestination, ARunStoppedBySigtermLeavesTheLpoptionsFileAsItWas) {
  const std::string input = printer_.files().Write("stop.qstop", MakePdf(1));
  const ChildResult run = Convert(input, Path("stop.pdf"), 2, kA4);
  EXPECT_NE(run.out.find("stopped by signal 15"), std::string::npos) << run.out << run.err;
  const std::string seen = ReadFile(HomePath("seen-options"));
  EXPECT_NE(seen.find("quillet-job-secret="), std::string::npos) << seen;
  EXPECT_NE(seen.find("media=iso_a4_210x297mm"), std::string::npos) << seen;
  const std::string during = ReadFile(HomePath("seen-lpoptions"));
  EXPECT_NE(during.find(kUnrelatedLpoptions), std::string::npos) << during;
  // The preset is one of the pool member that the conversion holds.
  EXPECT_TRUE(std::regex_search(
      during, std::regex(std::string("Dest ") + kQueue + "-member-[0-9]+/quillet-")))
      << during;
  ExpectLpoptionsAsBefore();
}

// A run killed with SIGKILL cannot take its preset out: the preset's name says which process
// made it, and the next run that edits the file removes it, and with it a preset whose process
// id now belongs to another process (same id, another start time). A live run's preset and the
// user's own lines stay; the launched `lp` of the next run still prints through its own preset.
TEST_F(LaunchDestination, TheNextRunRemovesThePresetsOfGoneRunsAlone) {
  const ChildResult killed =
      Convert(printer_.files().Write("kill.qkill", MakePdf(1)), Path("kill.pdf"), 2);
  EXPECT_NE(killed.out.find("module exit 137"), std::string::npos) << killed.out << killed.err;
  const std::string left = ReadFile(HomePath(".cups/lpoptions"));
  std::smatch preset;
  ASSERT_TRUE(
      std::regex_search(left, preset,
                        std::regex(std::string("^Dest ") + kQueue +
                                   "-member-[0-9]+/quillet-([0-9]+)-[0-9]+-[0-9a-f]{16} .*\n")))
      << left;
  EXPECT_EQ(left, preset.str() + kUnrelatedLpoptions);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + preset[1].str())) << "the killed module runs";
  // Our own id with another start time: the preset of a process that had our id before us.
  const std::string reused =
      std::string("Dest ") + kQueue + "-member-1/quillet-" + std::to_string(::getpid()) + "-" +
      std::to_string(*quillet_common::posix::ProcessStartTime(::getpid()) + 1) +
      "-0123456789abcdef quillet-job-secret=old\n";
  Home(".cups/lpoptions", left + "\n" + reused, 0640);

  // A run that stays live (its print command waits) while the next one runs.
  std::future<ChildResult> live = std::async(std::launch::async, [this] {
    return Convert(printer_.files().Write("live.qhold", MakePdf(1)), Path("live.pdf"), 2);
  });
  std::string livePreset;
  const auto LivePreset = [&] {
    const std::string text = ReadFile(HomePath(".cups/lpoptions"));
    std::smatch m;
    if (std::regex_search(
            text, m,
            std::regex(std::string("Dest ") + kQueue +
                       "-member-[0-9]+/quillet-[0-9]+-[0-9]+-[0-9a-f]{16} [^\n]*\n"))) {
      if (m.str() != preset.str())
        livePreset = m.str();
    }
    return !livePreset.empty();
  };
  for (int tries = 0; tries < 400 && !LivePreset(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(livePreset, "") << ReadFile(HomePath(".cups/lpoptions"));

  const std::string next = printer_.files().Write("next.qnote", MakePdf(1, 612, 792, "NextRun"));
  const ChildResult run = Convert(next, Path("next.pdf"), 2);
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_NE(RunChild("/usr/bin/pdftotext", {Path("next.pdf"), "-"}).out.find("NextRun"),
            std::string::npos);
  EXPECT_EQ(ReadFile(HomePath(".cups/lpoptions")), livePreset + kUnrelatedLpoptions + "\n");

  Home("release", "");
  const ChildResult liveRun = live.get();
  EXPECT_EQ(liveRun.exitStatus, 0) << liveRun.out << liveRun.err;
  EXPECT_EQ(ReadFile(HomePath(".cups/lpoptions")), std::string(kUnrelatedLpoptions) + "\n");
}

}  // namespace
}  // namespace quillet_test
