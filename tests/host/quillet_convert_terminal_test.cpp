// quillet-convert as a person meets it: the manual page's examples run as written, --install
// alone, and what it shows on a terminal (a pseudo-terminal of the test's) while it converts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "standin_run.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/no_print_server.h"
#include "terminal_run.h"

namespace {

using quillet_host_test::ConvertPath;
using quillet_host_test::RunOnTerminal;
using quillet_host_test::StandinPath;
using quillet_test::ChildResult;
using quillet_test::ReadFile;
using quillet_test::RunChild;
using quillet_test::TempDir;

std::vector<std::string> Environment(std::vector<std::string> more = {}) {
  std::vector<std::string> env = quillet_host_test::NoSystemPaper();
  env.push_back(quillet_test::NoPrintServer());
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The lines between ".SH EXAMPLES" and the end of its ".nf" block, as a shell reads them.
std::vector<std::string> ManualExamples() {
  std::ifstream page(QUILLET_MANUAL_PAGE);
  std::vector<std::string> examples;
  bool inExamples = false, inBlock = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with(".SH"))
      inExamples = line == ".SH EXAMPLES";
    else if (inExamples && line == ".nf")
      inBlock = true;
    else if (inExamples && line == ".fi")
      inBlock = false;
    else if (inBlock) {
      for (std::size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-"))
        line.replace(at, 2, "-");
      examples.push_back(line);
    }
  }
  return examples;
}

// A folder holding quillet-convert with the stand-in as its QuilletModule beside it, so that the
// tool runs by name as the manual writes it.
std::string ToolFolder(const TempDir& dir) {
  const auto copy = [&dir](const std::string& from, const std::string& name) {
    std::ifstream in(from, std::ios::binary);
    dir.Write("bin/" + name,
              std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              0755);
  };
  ::mkdir((dir.path() + "/bin").c_str(), 0755);
  copy(ConvertPath(), "quillet-convert");
  copy(StandinPath(), "QuilletModule");
  return dir.path() + "/bin";
}

// Every example of the manual page works as written: exit status 0 and the PDFs it names.
TEST(ManualPage, EveryExampleWorks) {
  const std::vector<std::string> examples = ManualExamples();
  ASSERT_GE(examples.size(), 4u) << "the manual page has no examples";
  for (const std::string& example : examples) {
    TempDir dir;
    const std::string bin = ToolFolder(dir);
    const std::string work = dir.path() + "/work";
    ::mkdir(work.c_str(), 0755);
    ::mkdir((work + "/out").c_str(), 0755);
    for (const char* name : {"report.txt", "slides.pdf", "notes.txt", "a.txt", "b.txt"})
      dir.Write(std::string("work/") + name, "a line\n");
    quillet_test::ChildOptions options = quillet_test::WithEnvironment(Environment(
        {"PATH=" + bin + ":/usr/bin:/bin", "QUILLET_STANDIN_SCRIPT=pdf;status:2;status:Done:1:1"}));
    options.workingDirectory = work;
    const ChildResult r = RunChild("/bin/sh", {"-c", example}, options);
    EXPECT_EQ(r.exitStatus, 0) << example << "\n" << r.err;
    // What -o or a redirection names is a PDF afterwards; a folder holds one per input.
    std::vector<std::string> pdfs;
    for (const std::string mark : {"-o ", "> "}) {
      if (const std::size_t at = example.find(mark); at != std::string::npos) {
        const std::size_t begin = at + mark.size();
        pdfs.push_back(example.substr(begin, example.find(' ', begin) - begin));
      }
    }
    if (example.find("-o out/") != std::string::npos)
      pdfs = {"out/a.pdf", "out/b.pdf", "out/notes.pdf", "out/report.pdf"};
    if (example.find("--install") == std::string::npos) {
      EXPECT_FALSE(pdfs.empty()) << example;
    }
    for (const std::string& pdf : pdfs)
      EXPECT_TRUE(ReadFile(work + "/" + pdf).starts_with("%PDF-")) << example << ": " << pdf;
  }
}

// --install alone installs a missing printer (the module does, as it sets up a conversion), shows
// that it prints with a test page, and converts nothing: the folder it ran in stays as it was.
TEST(ManualPage, InstallAloneInstallsAndEnds) {
  TempDir dir;
  const std::string marker = dir.path() + "/module-ran";
  quillet_test::ChildOptions options = quillet_test::WithEnvironment(Environment(
      {"QUILLET_STANDIN_SCRIPT=touch:" + marker +
       ";say:Quillet Info: Printer 'Corvane PDF Printer' successfully installed;pdf;status:2;"
       "status:Done:1:1"}));
  options.workingDirectory = dir.path();
  const ChildResult r =
      RunChild(ConvertPath(), {"--module=" + StandinPath(), "--install"}, options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "no module ran";
  EXPECT_NE(r.err.find("quillet-convert: the printer 'Corvane PDF Printer' is installed and "
                       "prints\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  ::unlink(marker.c_str());
  const ChildResult listed = RunChild("/bin/ls", {"-A", dir.path()});
  EXPECT_EQ(listed.out, "") << "left behind: " << listed.out;
}

TEST(ManualPage, InstallAloneFailingSaysSo) {
  TempDir dir;
  quillet_test::ChildOptions options = quillet_test::WithEnvironment(
      Environment({"QUILLET_STANDIN_SCRIPT=say:Quillet Error: Printer installer failed, see the "
                   "file install.log.;exit:-1"}));
  options.workingDirectory = dir.path();
  const ChildResult r =
      RunChild(ConvertPath(), {"--module=" + StandinPath(), "--install"}, options);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("Printer installer failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("is installed and prints"), std::string::npos) << r.err;
}

// Standard input with no -o while standard output is the terminal: refused, nothing read.
TEST(Terminal, StdinWithoutOutputOnATerminalIsRefused) {
  TempDir dir;
  const quillet_host_test::TerminalResult r =
      RunOnTerminal(ConvertPath(), {"--module=" + StandinPath(), "-"}, Environment(), dir.path());
  EXPECT_EQ(r.exitStatus, 2) << r.screen;
  EXPECT_NE(r.screen.find("quillet-convert: the document comes from standard input and standard "
                          "output is a terminal: redirect it (> FILE.pdf) or name the PDF with "
                          "-o FILE.pdf"),
            std::string::npos)
      << r.screen;
}

// The status lines the terminal received: each redraw begins with a carriage return and an
// erase to the end of the line.
std::vector<std::string> Redraws(const std::string& screen) {
  std::vector<std::string> lines;
  const std::string redraw = "\r\033[K";
  for (std::size_t at = screen.find(redraw); at != std::string::npos;) {
    const std::size_t begin = at + redraw.size();
    const std::size_t next = screen.find_first_of("\r\n", begin);
    lines.push_back(screen.substr(begin, next == std::string::npos ? next : next - begin));
    at = screen.find(redraw, begin);
  }
  return lines;
}

bool AnyHas(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos)
      return true;
  }
  return false;
}

// One document: its name, its pages as they come and its time, redrawn in place; the line is
// cleared at the end, and the result stays.
TEST(Terminal, OneDocumentsProgressIsRedrawnInPlace) {
  TempDir dir;
  const std::string in = dir.Write(
      "doc.txt", "status:2;sleep:50;pages:9:3;sleep:50;pages:9:5;sleep:50;pdf;status:Done:9:5");
  const quillet_host_test::TerminalResult r =
      RunOnTerminal(ConvertPath(), {"--module=" + StandinPath(), in, "-o", dir.path() + "/doc.pdf"},
                    Environment(), dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.screen;
  const std::vector<std::string> lines = Redraws(r.screen);
  EXPECT_TRUE(AnyHas(lines, "doc.txt: ready to print, ")) << r.screen;
  EXPECT_TRUE(AnyHas(lines, "doc.txt: 3 pages, ")) << r.screen;
  EXPECT_TRUE(AnyHas(lines, "doc.txt: 5 pages, 0 s")) << r.screen;
  // What is left on the screen: the result alone (the terminal turns line ends into CR LF).
  const std::size_t last = r.screen.rfind("\r\033[K");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(r.screen.substr(last + 4),
            "doc.txt: converted: 5 pages printed (job 9) -> " + dir.path() + "/doc.pdf\r\n");
}

// A document that says nothing for a while still shows its time passing, once a second, and
// nothing of it is left once it ends.
TEST(Terminal, TheTimeMovesOnWithoutProgress) {
  TempDir dir;
  const std::string in = dir.Write("doc.txt", "status:2;sleep:2500;pdf;status:Done:9:1");
  const quillet_host_test::TerminalResult r =
      RunOnTerminal(ConvertPath(), {"--module=" + StandinPath(), in, "-o", dir.path() + "/doc.pdf"},
                    Environment(), dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.screen;
  const std::vector<std::string> lines = Redraws(r.screen);
  for (const char* shown : {"doc.txt: ready to print, 0 s", "doc.txt: ready to print, 1 s",
                            "doc.txt: ready to print, 2 s"}) {
    EXPECT_TRUE(AnyHas(lines, shown)) << shown << "\n" << r.screen;
  }
  // Each second drawn once or so: the line is written when its text changes, not all the time.
  EXPECT_LT(lines.size(), 12u) << r.screen;
  const std::size_t last = r.screen.rfind("\r\033[K");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(r.screen.substr(last + 4),
            "doc.txt: converted: 1 page printed (job 9) -> " + dir.path() + "/doc.pdf\r\n");
}

// Several documents: done, running and the total, with an estimate once one is done.
TEST(Terminal, SeveralDocumentsShowDoneRunningTotalAndAnEstimate) {
  TempDir dir;
  std::vector<std::string> args = {"--module=" + StandinPath(), "-j", "2", "-o", dir.path()};
  for (int i = 0; i < 4; ++i) {
    args.push_back(dir.Write("d" + std::to_string(i) + ".txt",
                             "status:2;sleep:100;pages:1:2;sleep:100;pdf;status:Done:1:2"));
  }
  const quillet_host_test::TerminalResult r =
      RunOnTerminal(ConvertPath(), args, Environment(), dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.screen;
  const std::vector<std::string> lines = Redraws(r.screen);
  EXPECT_TRUE(AnyHas(lines, "0/4 done, 2 running, ")) << r.screen;
  EXPECT_TRUE(AnyHas(lines, " left; d")) << r.screen;
  EXPECT_TRUE(AnyHas(lines, ".txt: 2 pages, ")) << r.screen;
  EXPECT_TRUE(r.screen.ends_with("\r\n")) << "the status line is not cleared: " << r.screen;
}

// -q shows nothing of the progress, and --json shows only its result, on a terminal too.
TEST(Terminal, QuietAndJsonDrawNoStatusLine) {
  for (const char* flag : {"-q", "--json"}) {
    TempDir dir;
    const std::string in = dir.Write("doc.txt", "status:2;pages:9:3;pdf;status:Done:9:3");
    const quillet_host_test::TerminalResult r = RunOnTerminal(
        ConvertPath(), {"--module=" + StandinPath(), flag, in, "-o", dir.path() + "/doc.pdf"},
        Environment(), dir.path());
    EXPECT_EQ(r.exitStatus, 0) << flag << r.screen;
    EXPECT_EQ(r.screen.find("\033[K"), std::string::npos) << flag << r.screen;
    EXPECT_EQ(r.screen.find("pages, "), std::string::npos) << flag << r.screen;
  }
}

}  // namespace
