// The tree that `cmake --install` makes (under a scratch root, as DESTDIR): every file in its
// place, a conversion with nothing but the installed files and a private print server, the
// host library usable through pkg-config and CMake, the manual pages and the completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "install_layout.h"
#include "support/child_process.h"
#include "support/named_case.h"

namespace {

using quillet_install_test::ExpectedFiles;
using quillet_install_test::InstalledFile;
using quillet_test::ChildResult;
using quillet_test::RunChild;
using quillet_test::TempDir;

const std::string kRoot = QUILLET_INSTALL_TEST_ROOT;

// The words of a text separated by blanks.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// The length of each line of a text that holds more than blanks, without its outer blanks.
std::vector<std::size_t> LineLengths(const std::string& text) {
  std::vector<std::size_t> lengths;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find_first_not_of(" \f\t\r");
    if (first != std::string::npos)
      lengths.push_back(line.find_last_not_of(" \f\t\r") - first + 1);
  }
  return lengths;
}

TEST(InstalledTree, HoldsEveryFileAWorkingSystemNeeds) {
  for (const InstalledFile& file : ExpectedFiles()) {
    const std::string path = kRoot + file.path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path << " is missing";
    EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
    EXPECT_EQ((info.st_mode & S_IXUSR) != 0, file.executable)
        << path << " mode " << std::oct << info.st_mode;
  }
}

// The installed quillet-convert finds the installed module, which installs the printer with
// the installed installer on its first run and converts a document through it.
TEST(InstalledTree, ConvertsADocumentWithTheInstalledFilesAlone) {
  if (const std::string why = quillet_install_test::WhyNoConversion(); !why.empty())
    GTEST_SKIP() << why;
  quillet_install_test::PrivatePrintSystem print;
  ASSERT_TRUE(print.Start()) << print.cupsd().ErrorLog();
  TempDir dir;
  const std::string input = dir.Write("letter.txt", "Greetings from the installed tree\n");
  const std::string output = dir.path() + "/letter.pdf";

  const ChildResult run = RunChild(kRoot + quillet_install_test::ConvertProgram(),
                                   {input, "-o", output, "--method", "batch", "--paper", "A4"},
                                   quillet_test::WithEnvironment(print.environment(), 300));

  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << print.cupsd().ErrorLog();
  // The text filter's fonts may carry no Unicode map, so that the characters come back as its
  // own codes: what counts is that the whole line is there.
  EXPECT_EQ(LineLengths(quillet_install_test::PdfText(output)),
            LineLengths("Greetings from the installed tree\n"));
  // The installer that ran is the installed one, and it wrote nothing into the installed tree.
  const std::string log = print.InstallLog();
  EXPECT_NE(log.find("with the installer in " + kRoot + QUILLET_INSTALL_PRINTERDIR),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("is installed as the CUPS queue Corvane_PDF_Printer"), std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(kRoot + QUILLET_INSTALL_PRINTERDIR "/install.log"));
  EXPECT_TRUE(std::filesystem::exists(print.driverDir() + "/libquillet-driver.so"));
  EXPECT_TRUE(std::filesystem::exists(print.driverDir() + "/libquillet-layout.so"));
  EXPECT_TRUE(std::filesystem::exists(print.cupsd().serverBin() + "/backend/quillet"));
}

TEST(InstalledTree, ToolOutsideTheLayoutSaysWhereItLookedForTheModule) {
  TempDir dir;
  const std::string lone = dir.path() + "/quillet-convert";
  std::filesystem::copy_file(kRoot + quillet_install_test::ConvertProgram(), lone);
  const std::string input = dir.Write("doc.txt", "text\n");
  const ChildResult run = RunChild(lone, {input, "-o", dir.path() + "/doc.pdf"},
                                   quillet_test::WithEnvironment({"PATH=/nonexistent"}));
  EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
  const std::string installed = (std::filesystem::path(dir.path()) /
                                 std::filesystem::path(QUILLET_INSTALL_MODULEDIR "/QuilletModule")
                                     .lexically_relative(QUILLET_INSTALL_BINDIR))
                                    .lexically_normal()
                                    .string();
  EXPECT_NE((run.out + run.err).find("'" + installed + "'"), std::string::npos)
      << run.out << run.err;
}

// A program of the host library's user: it links the whole library (a conversion that cannot
// start) and prints the library's version and the outcome's name.
constexpr const char* kConsumerSource = R"(#include <quillet/host.h>
#include <iostream>
int main() {
  quillet_host::ConversionRequest request;
  quillet_host::RunOptions options;
  options.modulePath = "/nonexistent/QuilletModule";
  const quillet_host::ConversionResult result = quillet_host::Convert(request, options);
  std::cout << quillet_host::Version() << " " << quillet_host::OutcomeName(result.outcome)
            << "\n";
  return 0;
}
)";

// pkg-config on the installed tree with these arguments.
ChildResult PkgConfig(const std::vector<std::string>& args) {
  const std::vector<std::string> env = {
      "PKG_CONFIG_SYSROOT_DIR=" + kRoot,
      "PKG_CONFIG_PATH=" + kRoot + QUILLET_INSTALL_LIBDIR "/pkgconfig"};
  return RunChild("/usr/bin/pkg-config", args, quillet_test::WithEnvironment(env));
}

// Builds the consumer against the installed tree with pkg-config (shared, or with --static the
// static library and what it needs); "" or why it failed.
std::string BuildWithPkgConfig(const TempDir& dir, const std::string& program, bool linkStatic) {
  std::vector<std::string> query = {"--cflags", "--libs", "quillet-host"};
  if (linkStatic)
    query.insert(query.begin(), "--static");
  const ChildResult flags = PkgConfig(query);
  if (flags.exitStatus != 0)
    return "pkg-config: " + flags.out + flags.err;
  std::vector<std::string> args = Words(QUILLET_CXX_FLAGS " " QUILLET_EXE_LINKER_FLAGS);
  args.insert(args.end(), {"-std=c++20", dir.path() + "/main.cpp", "-o", program});
  if (linkStatic)
    args.push_back("-Wl,-Bstatic");
  for (const std::string& word : Words(flags.out)) {
    // The system's libraries stay shared; only ours is taken from its archive.
    if (linkStatic && word == "-luuid")
      args.insert(args.end(), {"-Wl,-Bdynamic", word});
    else if (linkStatic && word == "-pthread")
      args.insert(args.end(), {"-Wl,-Bdynamic", word, "-Wl,-Bstatic"});
    else
      args.push_back(word);
  }
  if (linkStatic)
    args.push_back("-Wl,-Bdynamic");
  const ChildResult compile = RunChild(QUILLET_CXX_COMPILER, args, {{}, "", 120});
  return compile.exitStatus == 0 ? "" : "compiler: " + compile.out + compile.err;
}

// Builds the consumer against the installed tree with find_package, linking the given imported
// target; "" or why it failed.
std::string BuildWithCMake(const TempDir& dir, const std::string& program,
                           const std::string& target) {
  dir.Write("CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\n"
            "project(consumer CXX)\n"
            "set(CMAKE_CXX_STANDARD 20)\n"
            "find_package(quillet-host 1.0 REQUIRED)\n"
            "add_executable(consumer main.cpp)\n"
            "target_link_libraries(consumer PRIVATE " +
                target +
                ")\n"
                "file(WRITE ${CMAKE_BINARY_DIR}/module.txt \"${QUILLET_HOST_MODULE}\")\n");
  const ChildResult configure = RunChild(
      QUILLET_CMAKE_COMMAND,
      {"-S", dir.path(), "-B", dir.path() + "/build",
       "-DCMAKE_PREFIX_PATH=" + kRoot + QUILLET_INSTALL_PREFIX,
       "-DCMAKE_CXX_COMPILER=" QUILLET_CXX_COMPILER, "-DCMAKE_CXX_FLAGS=" QUILLET_CXX_FLAGS,
       "-DCMAKE_EXE_LINKER_FLAGS=" QUILLET_EXE_LINKER_FLAGS},
      {{}, "", 120});
  if (configure.exitStatus != 0)
    return "configure: " + configure.out + configure.err;
  const ChildResult build =
      RunChild(QUILLET_CMAKE_COMMAND, {"--build", dir.path() + "/build"}, {{}, "", 120});
  if (build.exitStatus != 0)
    return "build: " + build.out + build.err;
  std::ifstream module(dir.path() + "/build/module.txt");
  const std::string named((std::istreambuf_iterator<char>(module)),
                          std::istreambuf_iterator<char>());
  if (named != kRoot + QUILLET_INSTALL_MODULEDIR "/QuilletModule")
    return "QUILLET_HOST_MODULE is '" + named + "'";
  std::filesystem::copy_file(dir.path() + "/build/consumer", program);
  return "";
}

struct ConsumerCase {
  const char* name;
  std::string (*build)(const TempDir&, const std::string&);
  bool linksShared;  // runs with the installed libquillet-host.so.1
};

using quillet_test::PrintTo;

class HostLibraryConsumer : public ::testing::TestWithParam<ConsumerCase> {};

// The libraries the program needs, as the dynamic loader reports them.
std::string NeededLibraries(const std::string& program) {
  return RunChild("/usr/bin/readelf", {"-d", program}).out;
}

TEST_P(HostLibraryConsumer, BuildsAndRunsAProgram) {
  TempDir dir;
  dir.Write("main.cpp", kConsumerSource);
  const std::string program = dir.path() + "/consumer";
  const std::string failure = GetParam().build(dir, program);
  ASSERT_EQ(failure, "");
  const bool needsShared =
      NeededLibraries(program).find("[libquillet-host.so.1]") != std::string::npos;
  EXPECT_EQ(needsShared, GetParam().linksShared);
  const ChildResult run = RunChild(
      program, {},
      quillet_test::WithEnvironment({"LD_LIBRARY_PATH=" + kRoot + QUILLET_INSTALL_LIBDIR}));
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "1.0.0.1 host-failed\n");
}

INSTANTIATE_TEST_SUITE_P(InstalledTree, HostLibraryConsumer,
                         ::testing::Values(ConsumerCase{"PkgConfig",
                                                        [](const TempDir& d, const std::string& p) {
                                                          return BuildWithPkgConfig(d, p, false);
                                                        },
                                                        true},
                                           ConsumerCase{"PkgConfigStatic",
                                                        [](const TempDir& d, const std::string& p) {
                                                          return BuildWithPkgConfig(d, p, true);
                                                        },
                                                        false},
                                           ConsumerCase{"CMakePackage",
                                                        [](const TempDir& d, const std::string& p) {
                                                          return BuildWithCMake(d, p,
                                                                                "quillet::host");
                                                        },
                                                        true},
                                           ConsumerCase{"CMakePackageStatic",
                                                        [](const TempDir& d, const std::string& p) {
                                                          return BuildWithCMake(
                                                              d, p, "quillet::host-static");
                                                        },
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shared library exports the API alone: nothing of the code it holds from the module's
// protocol or its helpers can be bound from outside.
TEST(InstalledTree, SharedLibraryExportsItsApiAlone) {
  const std::string library = kRoot + QUILLET_INSTALL_LIBDIR "/libquillet-host.so.1";
  const ChildResult symbols = RunChild("/usr/bin/nm", {"-D", "-C", "--defined-only", library});
  ASSERT_EQ(symbols.exitStatus, 0) << symbols.err;
  EXPECT_THAT(symbols.out, ::testing::HasSubstr("quillet_host::Convert("));
  std::istringstream lines(symbols.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" QUILLET_HOST_1") != std::string::npos)
      continue;  // the version node itself
    EXPECT_NE(line.find("quillet_host::"), std::string::npos) << line;
  }
  const ChildResult soname = RunChild("/usr/bin/readelf", {"-d", library});
  EXPECT_THAT(soname.out, ::testing::HasSubstr("Library soname: [libquillet-host.so.1]"));
}

// pkg-config names the installed module, which the library starts by default.
TEST(InstalledTree, PkgConfigNamesTheInstalledModule) {
  const ChildResult module = PkgConfig({"--variable=module", "quillet-host"});
  ASSERT_EQ(module.exitStatus, 0) << module.err;
  // Under the scratch root, as pkg-config places every path of a tree at its system root.
  EXPECT_EQ(module.out, kRoot + QUILLET_INSTALL_MODULEDIR "/QuilletModule\n");
}

// The text of an installed, compressed manual page.
std::string ManPageSource(const std::string& page) {
  return RunChild("/usr/bin/zcat", {kRoot + page}).out;
}

class InstalledManPage : public ::testing::TestWithParam<const char*> {};

TEST_P(InstalledManPage, RendersWithoutWarningsAndNamesTheInstalledModule) {
  TempDir dir;
  const std::string source = dir.Write("page", ManPageSource(GetParam()));
  ASSERT_FALSE(source.empty());
  const ChildResult render = RunChild("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", source});
  EXPECT_EQ(render.exitStatus, 0);
  EXPECT_EQ(render.err, "");
  std::ifstream in(source);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find('@'), std::string::npos) << "a placeholder is left";
  EXPECT_NE(text.str().find(QUILLET_INSTALL_MODULEDIR "/QuilletModule"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(InstalledTree, InstalledManPage,
                         ::testing::Values(QUILLET_INSTALL_MANDIR "/man1/quillet-convert.1.gz",
                                           QUILLET_INSTALL_MANDIR "/man1/quillet-worker.1.gz",
                                           QUILLET_INSTALL_MANDIR "/man8/QuilletModule.8.gz"));

constexpr const char* kCompletion =
    QUILLET_INSTALL_DATADIR "/bash-completion/completions/quillet-convert";
constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

// What the installed completion offers at the end of a command line, one a line. `words` are
// the words bash makes of it (the last one is the word being completed; '=' is a word of its
// own); `line` is the line, when it is not the words joined by blanks.
ChildResult Complete(const std::vector<std::string>& words, std::string line = "") {
  if (line.empty()) {
    for (const std::string& word : words)
      line += (line.empty() ? "" : " ") + word;
  }
  const std::string script =
      "source " + std::string(kBashCompletion) + "; source \"$1\"; COMP_LINE=\"$2\"; shift 2;" +
      " COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1));" +
      " COMP_POINT=${#COMP_LINE}; _quillet_convert; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> args = {"-c", script, "complete", kRoot + kCompletion, line};
  args.insert(args.end(), words.begin(), words.end());
  return RunChild("/bin/bash", args);
}

struct CompletionCase {
  const char* name;
  std::vector<std::string> words;
  const char* offered;    // the replies, one a line
  const char* line = "";  // the command line after "quillet-convert ", when not the words
};

class InstalledCompletion : public ::testing::TestWithParam<CompletionCase> {
 protected:
  void SetUp() override {
    if (::access(kBashCompletion, R_OK) != 0)
      GTEST_SKIP() << "bash-completion is not installed";
  }
};

TEST_P(InstalledCompletion, OffersWhatTheWordCanBe) {
  std::vector<std::string> words = {"quillet-convert"};
  words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
  const std::string line =
      *GetParam().line ? std::string("quillet-convert ") + GetParam().line : "";
  const ChildResult offered = Complete(words, line);
  EXPECT_EQ(offered.exitStatus, 0) << offered.err;
  EXPECT_EQ(offered.out, GetParam().offered) << offered.err;
}

INSTANTIATE_TEST_SUITE_P(
    InstalledTree, InstalledCompletion,
    ::testing::Values(
        CompletionCase{"OptionByPrefix", {"--met"}, "--method\n"},
        CompletionCase{"Methods", {"--method", ""}, "auto\nbatch\nlaunch\nexternal\nnone\n"},
        CompletionCase{"MethodAfterEquals", {"--method", "=", "ba"}, "batch\n", "--method=ba"},
        CompletionCase{"Papers", {"--paper", "A"}, "A0\nA1\nA2\nA3\nA4\nA5\nA6\n"},
        CompletionCase{"Orientation", {"--orientation", "l"}, "landscape\n"},
        CompletionCase{"NumberTakesNothing", {"-j", ""}, "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the page names the option as a whole word (not as the start of a longer one).
bool Names(const std::string& page, const std::string& option) {
  for (std::size_t at = 0; (at = page.find(option, at)) != std::string::npos; ++at) {
    const std::size_t end = at + option.size();
    if (end == page.size() ||
        (!std::isalnum(static_cast<unsigned char>(page[end])) && page[end] != '-')) {
      return true;
    }
  }
  return false;
}

// Every option the completion offers is in the manual page, and the other way round.
TEST(InstalledTree, CompletionAndManualPageNameTheSameOptions) {
  if (::access(kBashCompletion, R_OK) != 0)
    GTEST_SKIP() << "bash-completion is not installed";
  const std::vector<std::string> offered = Words(Complete({"quillet-convert", "-"}).out);
  ASSERT_FALSE(offered.empty());
  std::string page = ManPageSource(QUILLET_INSTALL_MANDIR "/man1/quillet-convert.1.gz");
  // roff writes a minus sign as "\-".
  for (std::size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;)
    page.erase(at, 1);
  for (const std::string& option : offered) {
    EXPECT_TRUE(Names(page, option)) << option << " is offered but not documented";
  }
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // the option lines of the OPTIONS section: ".BR -o ", " --output ..." / ".B --fit" / ".BI
    // --paper "
    if (line.rfind(".B", 0) != 0 || line.find(" --") == std::string::npos)
      continue;
    for (std::string word : Words(line)) {
      word.erase(0, word.find_first_not_of("\"'"));
      if (word.rfind("--", 0) != 0 && !(word.size() == 2 && word[0] == '-'))
        continue;
      const std::size_t end = word.find_first_of("\",=");
      word = word.substr(0, end);
      EXPECT_NE(std::find(offered.begin(), offered.end(), word), offered.end())
          << word << " is documented but not offered";
    }
  }
}

// Every option the installed quillet-worker takes is in its manual page, and every option the
// page documents is one the worker takes.
TEST(InstalledTree, WorkerHelpAndManualPageNameTheSameOptions) {
  const ChildResult help = RunChild(kRoot + QUILLET_INSTALL_BINDIR "/quillet-worker", {"--help"});
  ASSERT_EQ(help.exitStatus, 0) << help.err;
  // "-j,--jobs" names two.
  std::string text = help.out;
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == ',' || c == '='; }, ' ');
  std::vector<std::string> taken;
  for (const std::string& word : Words(text)) {
    if ((word.rfind("--", 0) == 0 && word.size() > 2) || (word.size() == 2 && word[0] == '-'))
      taken.push_back(word);
  }
  for (const char* option : {"--broker", "--jobs", "-j", "--help"})
    ASSERT_NE(std::find(taken.begin(), taken.end(), option), taken.end()) << help.out;
  std::string page = ManPageSource(QUILLET_INSTALL_MANDIR "/man1/quillet-worker.1.gz");
  for (std::size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;)
    page.erase(at, 1);
  for (const std::string& option : taken)
    EXPECT_TRUE(Names(page, option)) << option << " is taken but not documented";
  // The option lines of the OPTIONS section, between its heading and the next one.
  const std::size_t options = page.find(".SH OPTIONS");
  ASSERT_NE(options, std::string::npos);
  std::istringstream lines(page.substr(options, page.find(".SH", options + 1) - options));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".B", 0) != 0)
      continue;
    for (std::string word : Words(line)) {
      word.erase(0, word.find_first_not_of("\"'"));
      word = word.substr(0, word.find_first_of("\",="));
      if (word.rfind("--", 0) != 0 && !(word.size() == 2 && word[0] == '-'))
        continue;
      EXPECT_NE(std::find(taken.begin(), taken.end(), word), taken.end())
          << word << " is documented but not taken";
    }
  }
}

// The installed worker unit is one that systemd accepts (checked offline, nothing started), with
// the installed program in its command. Its program is looked for under the scratch root.
TEST(InstalledTree, WorkerUnitPassesSystemdsCheck) {
  constexpr const char* kSystemdAnalyze = "/usr/bin/systemd-analyze";
  if (::access(kSystemdAnalyze, X_OK) != 0)
    GTEST_SKIP() << "needs systemd-analyze";
  std::ifstream in(kRoot + QUILLET_INSTALL_SYSTEMD_UNITDIR "/quillet-worker@.service");
  std::stringstream text;
  text << in.rdbuf();
  std::string unit = text.str();
  const std::string program = QUILLET_INSTALL_BINDIR "/quillet-worker";
  const std::size_t exec = unit.find("\nExecStart=" + program + " ");
  ASSERT_NE(exec, std::string::npos) << unit;
  unit.replace(exec + std::string("\nExecStart=").size(), program.size(), kRoot + program);
  TempDir dir;
  dir.Write("quillet-worker@.service", unit);
  const ChildResult check = RunChild(
      kSystemdAnalyze, {"verify", "--man=no", dir.path() + "/quillet-worker@documents.service"});
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  EXPECT_EQ(check.err, "");
}

}  // namespace
