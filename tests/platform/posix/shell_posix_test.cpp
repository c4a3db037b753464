// The POSIX shell adapter: extensions, the mime.types and mailcap lookup with HOME pointed at a
// folder of the test's own, and real launches whose programs record what they were given.
#include "platform/posix/shell_posix.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/text_conversion.h"
#include "platform/posix/run_loop_posix.h"
#include "protocol/office_suite.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/named_case.h"
#include "support/private_cupsd.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"

namespace quillet_test {
namespace {

using quillet_test::PrintTo;

using quillet_common::Utf8ToWide;
using quillet_common::WideToUtf8;
using quillet_core::posix::ExpandMailcapCommand;
using quillet_core::posix::PosixShell;
using quillet_core::posix::ShellLookupFiles;

// Waits for a file that a detached program writes last; false when it never comes.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (::access(path.c_str(), F_OK) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The NUL-separated words of a file.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    words.push_back(text.substr(start, end - start));
  return words;
}

struct ExtensionCase {
  const char* what;
  std::u16string path;
  std::u16string extension;
};

class FindExtensionTest : public testing::TestWithParam<ExtensionCase> {};

TEST_P(FindExtensionTest, IsTheFileNamesLastDotOn) {
  PosixShell shell;
  EXPECT_EQ(shell.FindExtension(GetParam().path), GetParam().extension)
      << WideToUtf8(GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FindExtensionTest,
    testing::Values(ExtensionCase{"plain", u"/docs/report.txt", u".txt"},
                    ExtensionCase{"last_of_two", u"archive.tar.gz", u".gz"},
                    ExtensionCase{"dot_in_a_folder", u"/dir.d/README", u""},
                    ExtensionCase{"hidden_file", u"/home/me/.bashrc", u".bashrc"},
                    ExtensionCase{"hidden_file_alone", u".profile", u".profile"},
                    ExtensionCase{"trailing_dot", u"/x/name.", u"."},
                    ExtensionCase{"case_kept", u"/x/Scan.PDF", u".PDF"},
                    ExtensionCase{"folder", u"/x/", u""}, ExtensionCase{"empty", u"", u""}),
    [](const auto& info) { return std::string(info.param.what); });

// The files of the lookup, all in folders of the test's own: HOME, the system's, and PATH (so
// that the machine's office suite is not found unless a test puts one there).
class ShellLookupTest : public testing::Test {
 protected:
  ShellLookupTest()
      : machine_path_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"),
        home_env_("HOME", home_.path()),
        path_only_env_("PATH", bin_.path()),
        shell_(ShellLookupFiles{{system_.path() + "/mime.types"},
                                {system_.path() + "/mailcap", system_.path() + "/mailcap2"}}) {
    system_.Write("mime.types",
                  "# type  extensions\n"
                  "text/plain\t\ttxt text\n"
                  "text/csv  csv\n"
                  "text/markdown md\n"
                  "text/x-csrc c\n"
                  "text/html html htm\n"
                  "application/pdf pdf\n"
                  "application/postscript ps eps\n"
                  "image/png png\n"
                  "application/vnd.oasis.opendocument.text odt\n"
                  "application/vnd.openxmlformats-officedocument.wordprocessingml.document docx\n"
                  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet xlsx\n"
                  "application/vnd.openxmlformats-officedocument.presentationml.presentation pptx\n"
                  "application/x-quillet-doc qdoc\n"
                  "application/x-quillet-sys qsys\n"
                  "application/x-quillet-wild qwild\n"
                  "application/x-quillet-test qtest\n");
  }

  std::u16string Command(std::u16string_view extension) {
    return shell_.AssociatedCommand(extension, u"print");
  }

  // An office suite in the test's PATH folder (`program`) with the given components' libraries
  // beside it; it runs `script`.
  std::string InstallOffice(const std::string& program, std::initializer_list<const char*> libs,
                            const std::string& script = "#!/bin/sh\nexit 0\n") {
    for (const char* lib : libs)
      bin_.Write(lib, "");
    return bin_.Write(program, script, 0755);
  }

  TempDir home_;
  TempDir system_;
  TempDir bin_;
  std::string machine_path_;  // for programs that the tests' own programs run
  ScopedEnv home_env_;
  ScopedEnv path_only_env_;
  PosixShell shell_;
};

TEST_F(ShellLookupTest, CupsPrintsTheTypesItConvertsWhenNoCommandIsRegistered) {
  for (const char16_t* extension : {u".txt", u".TXT", u".text", u".pdf", u".ps", u".png"})
    EXPECT_EQ(Command(extension), u"lp") << WideToUtf8(extension);
  for (const char16_t* extension : {u".qdoc", u".unknown", u".", u""})
    EXPECT_EQ(Command(extension), u"") << WideToUtf8(extension);
}

// Text of any kind prints as text, but HTML is not text to print: without the suite its source
// would come out, so it has no command at all.
TEST_F(ShellLookupTest, OtherTextTypesPrintAsPlainTextThroughCups) {
  for (const char16_t* extension : {u".csv", u".md", u".c"})
    EXPECT_EQ(Command(extension), u"lp -o document-format=text/plain") << WideToUtf8(extension);
  EXPECT_EQ(Command(u".html"), u"");
  system_.Write("mailcap", "text/*; v %s; print=text-printer %s\n");
  EXPECT_EQ(Command(u".md"), u"text-printer %s");
}

// A name that gives no type, or one that nothing prints, leaves the type to the content: text of
// any kind prints as text, a picture through CUPS, and nothing is made up for the rest. A name
// that decides is kept, whatever the content.
TEST_F(ShellLookupTest, AFileWhoseNameTellsNothingPrintsByItsContent) {
  struct Case {
    const char* name;
    std::string content;
    std::u16string command;
  };
  const Case cases[] = {
      {"README", "Read me first.\nThen the rest.\n", u"lp"},
      {"configure-me", "#!/bin/sh\necho configured\n", u"lp -o document-format=text/plain"},
      {"tutor.fr", "Bienvenue dans le tutoriel\n", u"lp"},
      {"notes.qdoc", "<?xml version=\"1.0\"?>\n<notes>x</notes>\n",
       u"lp -o document-format=text/plain"},
      {"picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 29),
       u"lp"},
      {"blob", std::string("\x7f\x01\x00\xff\xfe\x00\x10\x80\x00\x00", 10), u""},
      // HTML is the office suite's, which is not installed here: no command, not its source.
      {"page", "<!DOCTYPE html>\n<html><body><p>x</p></body></html>\n", u""},
      {"page.txt", "<!DOCTYPE html>\n<html><body><p>x</p></body></html>\n", u"lp"},
      {"empty", "", u""},
  };
  for (const Case& c : cases) {
    const std::string path = home_.Write(c.name, c.content);
    EXPECT_EQ(shell_.AssociatedCommandOfFile(Utf8ToWide(path), u"print"), c.command) << c.name;
  }
}

TEST_F(ShellLookupTest, OnlyThePrintVerbHasCommands) {
  EXPECT_EQ(shell_.AssociatedCommand(u".txt", u"open"), u"");
  EXPECT_EQ(shell_.AssociatedCommand(u".txt", u"PRINT"), u"");
}

TEST_F(ShellLookupTest, TheMailcapPrintEntryOfTheTypeWins) {
  system_.Write("mailcap",
                "# comment\n"
                "application/x-quillet-doc; viewer %s; print=doc-print --sys %s\n"
                "text/plain; less %s; print=text-print %s\n");
  EXPECT_EQ(Command(u".qdoc"), u"doc-print --sys %s");
  EXPECT_EQ(Command(u".QDoc"), u"doc-print --sys %s");  // extensions ignore case
  EXPECT_EQ(Command(u".txt"), u"text-print %s");        // before CUPS itself
}

TEST_F(ShellLookupTest, TheUsersFilesComeBeforeTheSystems) {
  system_.Write("mailcap", "application/x-quillet-doc; v %s; print=system-print %s\n");
  home_.Write(".mailcap", "application/x-quillet-doc; v %s; print=user-print %s\n");
  EXPECT_EQ(Command(u".qdoc"), u"user-print %s");
  // The user's mime.types gives the extension another type, which has no command.
  home_.Write(".mime.types", "application/x-user-type qdoc\n");
  EXPECT_EQ(Command(u".qdoc"), u"");
  // The second system mailcap is read when the first has nothing.
  system_.Write("mailcap2", "application/x-quillet-sys; v; print=second-file %s\n");
  EXPECT_EQ(Command(u".qsys"), u"second-file %s");
}

TEST_F(ShellLookupTest, EntriesThatCannotPrintUnattendedAreSkipped) {
  system_.Write("mailcap",
                "application/x-quillet-test; v %s\n"  // no print
                "application/x-quillet-test; v %s; needsterminal; print=tty %s\n"
                "application/x-quillet-test; v %s; print=\n"  // empty
                "application/x-quillet-test; v %s; \\\n"
                "  print=continued \\; %s\n");
  EXPECT_EQ(Command(u".qtest"), u"continued ; %s");
}

// An entry with a test counts when its test command exits with 0, and only then.
TEST_F(ShellLookupTest, AnEntrysTestCommandDecidesWhetherItCounts) {
  const ScopedEnv display("DISPLAY", std::nullopt);
  const ScopedEnv quillet("QUILLET_TEST_FLAG", "on");
  system_.Write("mailcap",
                "application/x-quillet-test; v; test=test -n \"$DISPLAY\"; print=gui %s\n"
                "application/x-quillet-test; v; test=exit 3; print=fails %s\n"
                "application/x-quillet-test; v; test=test \"$QUILLET_TEST_FLAG\" = on; "
                "print=flagged %s\n");
  EXPECT_EQ(Command(u".qtest"), u"flagged %s");
  const ScopedEnv shown("DISPLAY", ":7");
  EXPECT_EQ(Command(u".qtest"), u"gui %s");
  // %t in the test is the type, quoted.
  system_.Write("mailcap",
                "application/x-quillet-test; v; test=test %t = application/x-other; print=no %s\n"
                "application/x-quillet-test; v; test=test %t = application/x-quillet-test; "
                "print=typed %s\n");
  EXPECT_EQ(Command(u".qtest"), u"typed %s");
}

// A test that does not end in time counts as failed, and what it started is ended with it.
TEST_F(ShellLookupTest, ATestThatHangsCountsAsFailed) {
  TempDir out;
  system_.Write("mailcap", "application/x-quillet-test; v; test=/bin/sleep 30 & echo $! > " +
                               out.path() +
                               "/pid\\; wait; print=hung %s\n"
                               "application/x-quillet-test; v; print=next %s\n");
  EXPECT_EQ(Command(u".qtest"), u"next %s");
  const std::string pid = ReadFile(out.path() + "/pid");
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(std::stoi(pid), 0) != 0;
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the test's sleep " << pid << " still runs";
}

// Which entry wins for an office type: the user's mailcap, then the suite when it is installed
// with the component, then the system's mailcap; without any of them, no command.
TEST_F(ShellLookupTest, TheOfficeSuiteComesAfterTheUsersMailcapAndBeforeTheSystems) {
  system_.Write("mailcap", "application/vnd.oasis.opendocument.text; v; print=system-odt %s\n");
  EXPECT_EQ(Command(u".odt"), u"system-odt %s");  // no suite on PATH
  const std::string soffice = InstallOffice("soffice", {"libswlo.so"});
  EXPECT_EQ(Command(u".odt"), Utf8ToWide(soffice + " --headless --convert-to pdf %s; lp"));
  EXPECT_EQ(Command(u".DOCX"), Utf8ToWide(soffice + " --headless --convert-to pdf %s; lp"));
  EXPECT_EQ(Command(u".html"), Utf8ToWide(soffice + " --headless --convert-to pdf %s; lp"));
  // The suite's own types need no mime.types entry.
  EXPECT_EQ(Command(u".rtf"), Utf8ToWide(soffice + " --headless --convert-to pdf %s; lp"));
  // A component that is not installed gives no command.
  EXPECT_EQ(Command(u".xlsx"), u"");
  home_.Write(".mailcap", "application/vnd.oasis.opendocument.text; v; print=mine %s\n");
  EXPECT_EQ(Command(u".odt"), u"mine %s");
}

TEST_F(ShellLookupTest, TheSuiteIsFoundUnderEitherName) {
  const std::string libreoffice = InstallOffice("libreoffice", {"libsclo.so"});
  EXPECT_EQ(Command(u".xlsx"), Utf8ToWide(libreoffice + " --headless --convert-to pdf %s; lp"));
}

// Without the suite, the advice names the package of the component the type needs.
TEST_F(ShellLookupTest, InstallAdviceNamesThePackageOfTheMissingComponent) {
  const auto advice = [&](std::u16string_view extension) {
    return WideToUtf8(shell_.InstallAdvice(extension));
  };
  EXPECT_NE(advice(u".odt").find("libreoffice-writer-nogui"), std::string::npos) << advice(u".odt");
  EXPECT_NE(advice(u".html").find("libreoffice-writer-nogui"), std::string::npos);
  EXPECT_NE(advice(u".xlsx").find("libreoffice-calc-nogui"), std::string::npos);
  EXPECT_NE(advice(u".pptx").find("libreoffice-impress-nogui"), std::string::npos);
  EXPECT_NE(advice(u".odt").find("'.odt'"), std::string::npos) << advice(u".odt");
  InstallOffice("soffice", {"libswlo.so", "libsclo.so"});
  for (const char16_t* extension : {u".odt", u".xlsx", u".txt", u".qdoc", u""})
    EXPECT_EQ(advice(extension), "") << WideToUtf8(extension);
  EXPECT_NE(advice(u".pptx").find("libreoffice-impress-nogui"), std::string::npos);
  // A system mailcap entry that prints the type is a command: no advice.
  system_.Write("mailcap",
                "application/vnd.openxmlformats-officedocument.presentationml.presentation; v; "
                "print=slides %s\n");
  EXPECT_EQ(advice(u".pptx"), "");
}

TEST_F(ShellLookupTest, WildcardAndBareTypesMatchEverySubtype) {
  system_.Write("mailcap",
                "application/x-other; v; print=other %s\n"
                "application/*; v; print=any-application %s\n");
  EXPECT_EQ(Command(u".qwild"), u"any-application %s");
  system_.Write("mailcap", "APPLICATION; v; print=bare %s\n");
  EXPECT_EQ(Command(u".qwild"), u"bare %s");
  system_.Write("mailcap", "image/*; v; print=images %s\n");
  EXPECT_EQ(Command(u".png"), u"images %s");
  EXPECT_EQ(Command(u".pdf"), u"lp");
}

TEST_F(ShellLookupTest, NoFilesAtAllMeansNoCommand) {
  PosixShell bare(ShellLookupFiles{{system_.path() + "/none"}, {}});
  EXPECT_EQ(bare.AssociatedCommand(u".txt", u"print"), u"");
}

// The file names that must reach a program as one literal argument.
const std::vector<std::string>& AwkwardNames() {
  static const std::vector<std::string> names = {
      "plain.qdoc",          "with space.qdoc",
      "it's.qdoc",           "\"double\".qdoc",
      "$(touch pwned).qdoc", "`touch pwned`.qdoc",
      "semi;colon&amp.qdoc", "back\\slash.qdoc",
      "new\nline.qdoc",      "$HOME and ${PATH}.qdoc",
      "%s percent.qdoc",     "'$(x)'\"`y`\"\\.qdoc",
  };
  return names;
}

struct TemplateCase {
  const char* name;
  const char* command;  // %s stands where the file goes
  const char* prefix;   // what the command puts before the file in the same word
};

class MailcapQuotingTest : public testing::TestWithParam<TemplateCase> {};

// Whatever quotes the registered command puts around %s, the shell sees the file name itself.
TEST_P(MailcapQuotingTest, TheFileIsOneLiteralArgument) {
  TempDir dir;
  const std::string dump = dir.Write("dump", "#!/bin/sh\nprintf '%s\\0' \"$@\"\n", 0755);
  for (const std::string& name : AwkwardNames()) {
    std::string command = GetParam().command;
    for (std::size_t at; (at = command.find("DUMP")) != std::string::npos;)
      command.replace(at, 4, dump);
    bool usesFile = false;
    const std::string expanded =
        ExpandMailcapCommand(command, dir.path() + "/" + name, "application/x-t", usesFile);
    EXPECT_TRUE(usesFile);
    const ChildResult result =
        RunChild("/bin/sh", {"-c", expanded}, {{"HOME=/nonexistent-home"}, dir.path(), 30});
    ASSERT_EQ(result.exitStatus, 0) << expanded << result.err;
    EXPECT_EQ(Words(result.out),
              std::vector<std::string>{GetParam().prefix + dir.path() + "/" + name})
        << expanded;
  }
  EXPECT_NE(::access((dir.path() + "/pwned").c_str(), F_OK), 0) << "a name ran a command";
}

INSTANTIATE_TEST_SUITE_P(
    Templates, MailcapQuotingTest,
    testing::Values(TemplateCase{"Bare", "DUMP %s", ""},
                    TemplateCase{"SingleQuoted", "DUMP '%s'", ""},
                    TemplateCase{"DoubleQuoted", "DUMP \"%s\"", ""},
                    TemplateCase{"InsideAQuotedWord", "DUMP 'file: '%s", "file: "},
                    TemplateCase{"InsideDoubleQuotes", "DUMP \"in $HOME: %s\"",
                                 "in /nonexistent-home: "},
                    TemplateCase{"AfterAnEscapedQuote", "DUMP \\' >/dev/null; DUMP %s", ""}),
    [](const testing::TestParamInfo<TemplateCase>& info) { return info.param.name; });

// A '$' that the command puts right before the file would make the file's name an expansion:
// "$(touch pwned)" a command, "{PATH}" or "HOME" a variable. The name stays text after the '$'.
TEST(MailcapDollarTest, ADollarBeforeTheFileExpandsNothing) {
  TempDir dir;
  const std::string dump = dir.Write("dump", "#!/bin/sh\nprintf '%s\\0' \"$@\"\n", 0755);
  for (const char* command : {"DUMP $%s", "DUMP \"$%s\"", "DUMP \"$%{charset}%s\"", "DUMP $%t"}) {
    for (const char* name : {"(touch pwned)", "((1+1))", "{PATH}", "HOME", "$"}) {
      std::string expanded = command;
      expanded.replace(expanded.find("DUMP"), 4, dump);
      bool usesFile = false;
      expanded = ExpandMailcapCommand(expanded, name, name, usesFile);
      const ChildResult result =
          RunChild("/bin/sh", {"-c", expanded}, {{"HOME=/nonexistent-home"}, dir.path(), 30});
      ASSERT_EQ(result.exitStatus, 0) << expanded << result.err;
      EXPECT_EQ(Words(result.out), std::vector<std::string>{std::string("$") + name}) << expanded;
    }
  }
  EXPECT_NE(::access((dir.path() + "/pwned").c_str(), F_OK), 0) << "a name ran a command";
}

struct ExpansionCase {
  const char* name;
  const char* command;
  const char* expanded;
  bool usesFile;
};

class MailcapExpansionTest : public testing::TestWithParam<ExpansionCase> {};

TEST_P(MailcapExpansionTest, ReplacesTheEscapes) {
  bool usesFile = true;
  EXPECT_EQ(ExpandMailcapCommand(GetParam().command, "/f", "text/x", usesFile),
            GetParam().expanded);
  EXPECT_EQ(usesFile, GetParam().usesFile);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, MailcapExpansionTest,
    testing::Values(ExpansionCase{"FileAndType", "p -t %t %s", "p -t 'text/x' '/f'", true},
                    ExpansionCase{"NoFile", "p --stdin", "p --stdin", false},
                    ExpansionCase{"Percent", "p 100%% \\% %s", "p 100% % '/f'", true},
                    ExpansionCase{"ParameterIsEmpty", "p --cs=%{charset} %s", "p --cs= '/f'", true},
                    ExpansionCase{"UnknownEscapeKept", "p %d %", "p %d %", false}),
    [](const testing::TestParamInfo<ExpansionCase>& info) { return info.param.name; });

// Launches against programs of the test's own that record their arguments, environment and
// set-up into a folder, and write "done" last.
class ShellLaunchTest : public ShellLookupTest {
 protected:
  void SetUp() override {
    const std::string recorder =
        "#!/bin/sh\n"
        "out=" +
        out_.path() +
        "\n"
        "in=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
        "printf '%s\\0' \"$@\" > \"$out/args\"\n"
        "cat > \"$out/stdin\"\n"
        "{ printf 'PRINTER=%s\\nLPDEST=%s\\n' \"$PRINTER\" \"$LPDEST\"\n"
        "  printf 'stdin=%s\\nstdout=%s\\nstderr=%s\\n' \"$in\" \"$o\" \"$e\"\n"
        "  printf 'stat=%s\\n' \"$(cat /proc/$$/stat)\"; } > \"$out/info\"\n"
        "touch \"$out/done\"\n";
    recorder_ = bin_.Write("record", recorder, 0755);
    bin_.Write("lp", recorder, 0755);
    recorder_script_ = recorder;
    path_env_.emplace("PATH", bin_.path() + ":" + machine_path_);
    system_.Write("mailcap", "application/x-quillet-doc; v %s; print=" + recorder_ +
                                 " --doc %s\n"
                                 "application/x-quillet-sys; v; print=" +
                                 recorder_ + " --stdin\n");
    shell_.SetPrinterQueue("Corvane_PDF_Printer");
  }

  // What the recorder wrote, once it is done.
  std::vector<std::string> Arguments() { return Words(ReadFile(out_.path() + "/args")); }
  std::string Info() { return ReadFile(out_.path() + "/info"); }
  bool Done() { return WaitForFile(out_.path() + "/done"); }

  // The recorded process is in a session of its own (field 6 of /proc/<pid>/stat), which a
  // shell between it and us may lead.
  void ExpectOwnSession() {
    const std::string info = Info();
    const std::size_t at = info.find("stat=");
    std::istringstream fields(info.substr(info.find(')', at) + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_NE(session, std::to_string(::getsid(0))) << info;
    EXPECT_EQ(pgrp, session) << info;
  }

  // The recorded controlling terminal (field 7 of /proc/<pid>/stat).
  std::string TerminalNumber() {
    const std::string info = Info();
    const std::size_t at = info.find("stat=");
    std::istringstream fields(info.substr(info.find(')', at) + 2));
    std::string state, ppid, pgrp, session, tty;
    fields >> state >> ppid >> pgrp >> session >> tty;
    return tty;
  }

  TempDir out_;
  TempDir docs_;
  std::string recorder_;
  std::string recorder_script_;
  std::optional<ScopedEnv> path_env_;
};

TEST_F(ShellLaunchTest, TheMailcapCommandGetsTheFileNameAsOneArgument) {
  for (const std::string& name : AwkwardNames()) {
    ::unlink((out_.path() + "/done").c_str());
    const std::string file = docs_.Write(name, "content");
    ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print")) << name;
    ASSERT_TRUE(Done()) << name;
    EXPECT_EQ(Arguments(), (std::vector<std::string>{"--doc", file})) << name;
  }
  EXPECT_NE(::access((docs_.path() + "/pwned").c_str(), F_OK), 0);
  EXPECT_NE(::access("pwned", F_OK), 0);
}

TEST_F(ShellLaunchTest, TheChildIsDetachedSilentAndPrintsToTheQueue) {
  const std::string file = docs_.Write("doc.qdoc", "content");
  ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print"));
  ASSERT_TRUE(Done());
  ExpectOwnSession();
  const std::string info = Info();
  EXPECT_NE(info.find("PRINTER=Corvane_PDF_Printer\n"), std::string::npos) << info;
  EXPECT_NE(info.find("LPDEST=Corvane_PDF_Printer\n"), std::string::npos) << info;
  EXPECT_NE(info.find("stdin=/dev/null\nstdout=/dev/null\nstderr=/dev/null\n"), std::string::npos)
      << info;
  EXPECT_EQ(TerminalNumber(), "0") << info;
}

TEST_F(ShellLaunchTest, ACommandWithoutTheFileReadsItOnStandardInput) {
  const std::string file = docs_.Write("doc.qsys", "the document's bytes");
  ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print"));
  ASSERT_TRUE(Done());
  EXPECT_EQ(Arguments(), std::vector<std::string>{"--stdin"});
  EXPECT_EQ(ReadFile(out_.path() + "/stdin"), "the document's bytes");
}

TEST_F(ShellLaunchTest, TypesCupsConvertsGoToLpAsAnArgumentVector) {
  const std::string file = docs_.Write("it's $(x).txt", "text");
  ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print"));
  ASSERT_TRUE(Done());
  ExpectOwnSession();
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"--", file}));
  EXPECT_NE(Info().find("LPDEST=Corvane_PDF_Printer\n"), std::string::npos);
}

TEST_F(ShellLaunchTest, APathThatLooksLikeAnOptionIsNotTakenForOne) {
  docs_.Write("-o.qdoc", "content");
  bool started = false;
  {
    const ScopedWorkingDirectory inside(docs_.path());
    started = shell_.ExecuteVerbHidden(u"-o.qdoc", u"print");
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(Done());
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"--doc", "./-o.qdoc"}));
}

TEST_F(ShellLaunchTest, OtherTextTypesGoToLpAsPlainText) {
  const std::string file = docs_.Write("table.csv", "a,b\n");
  ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print"));
  ASSERT_TRUE(Done());
  EXPECT_EQ(Arguments(),
            (std::vector<std::string>{"-o", "document-format=text/plain", "--", file}));
}

// The driver's preset of the queue: every launch prints to it, and the secret it carries leaves
// the environment at the launch, never onto a command line; a preset of another queue, or a name
// that is no preset, is ignored, the command goes to the queue itself and the secret stays.
TEST_F(ShellLaunchTest, LaunchesPrintToTheDriversPresetOfTheQueue) {
  struct Case {
    std::string what;
    std::string preset;
    std::string file;
    std::string destination;             // what PRINTER and LPDEST name
    std::vector<std::string> arguments;  // with {} for the file
    bool secretTaken;
  };
  for (const Case& c : std::vector<Case>{
           {"mailcap",
            "Corvane_PDF_Printer/quillet-1f",
            "doc.qdoc",
            "Corvane_PDF_Printer/quillet-1f",
            {"--doc", "{}"},
            true},
           {"lp",
            "corvane_pdf_printer/quillet-2e",
            "page.txt",
            "corvane_pdf_printer/quillet-2e",
            {"--", "{}"},
            true},
           {"lp_without_preset",
            "Other_Queue/quillet-4c",
            "page.txt",
            "Corvane_PDF_Printer",
            {"--", "{}"},
            false},
           {"other_queue",
            "Other_Queue/quillet-3d",
            "doc.qdoc",
            "Corvane_PDF_Printer",
            {"--doc", "{}"},
            false},
           {"no_instance",
            "Corvane_PDF_Printer/",
            "doc.qdoc",
            "Corvane_PDF_Printer",
            {"--doc", "{}"},
            false},
       }) {
    ::unlink((out_.path() + "/done").c_str());
    const ScopedEnv preset("QUILLET_PRINT_DESTINATION", c.preset);
    const ScopedEnv secret("QUILLET_JOB_SECRET", "0123abcd");
    const std::string file = docs_.Write(c.file, "content");
    ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print")) << c.what;
    ASSERT_TRUE(Done()) << c.what;
    const std::string info = Info();
    EXPECT_NE(info.find("PRINTER=" + c.destination + "\n"), std::string::npos) << c.what << info;
    EXPECT_NE(info.find("LPDEST=" + c.destination + "\n"), std::string::npos) << c.what << info;
    std::vector<std::string> expected = c.arguments;
    std::replace(expected.begin(), expected.end(), std::string("{}"), file);
    EXPECT_EQ(Arguments(), expected) << c.what;
    EXPECT_EQ(std::getenv("QUILLET_JOB_SECRET") == nullptr, c.secretTaken) << c.what;
  }
}

// A test that needs the file is run on it when the file is printed.
TEST_F(ShellLaunchTest, AnEntrysTestIsRunOnTheFileBeingPrinted) {
  system_.Write("mailcap",
                "application/x-quillet-test; v; test=grep -q special %s; print=" + recorder_ +
                    " --special %s\n"
                    "application/x-quillet-test; v; print=" +
                    recorder_ + " --ordinary %s\n");
  const std::string special = docs_.Write("it's special.qtest", "a special file");
  ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(special), u"print"));
  ASSERT_TRUE(Done());
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"--special", special}));
  ::unlink((out_.path() + "/done").c_str());
  const std::string ordinary = docs_.Write("plain.qtest", "an ordinary file");
  ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(ordinary), u"print"));
  ASSERT_TRUE(Done());
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"--ordinary", ordinary}));
}

// The first bytes of a ZIP file: what an office document of the newer formats starts with.
const std::string kZipHead("PK\x03\x04rest", 8);

// The suite converts the document (given as a URL) into a private folder, with its profile
// there too (mode 0700); lp prints the PDF to the queue under the document's name, and the folder
// is gone once both have ended.
TEST_F(ShellLaunchTest, TheOfficeSuitesPdfIsPrintedToTheQueueFromAPrivateFolder) {
  const std::string office =
      "#!/bin/sh\n"
      "printf '%s\\0' \"$@\" > " +
      out_.path() +
      "/office-args\n"
      "while [ \"$1\" != --outdir ]; do shift; done\n"
      "stat -c %a \"${2%/pdf}\" > " +
      out_.path() +
      "/mode\n"
      "mkdir \"$2\" && printf '%%PDF-1.4' > \"$2/converted.pdf\"\n";
  InstallOffice("soffice", {"libswlo.so"}, office);
  const ScopedEnv tmp("TMPDIR", docs_.path());
  const std::string file = docs_.Write("it's a 100% report.odt", kZipHead);
  ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print"));
  ASSERT_TRUE(Done());
  const std::vector<std::string> office_args = Words(ReadFile(out_.path() + "/office-args"));
  ASSERT_EQ(office_args.size(), 9u);
  const std::string prefix = "-env:UserInstallation=file://" + docs_.path() + "/quillet-office-";
  ASSERT_EQ(office_args[0].substr(0, prefix.size()), prefix) << office_args[0];
  const std::string folder = office_args[0].substr(
      std::string("-env:UserInstallation=file://").size(), office_args[0].size() - 29 - 8);
  EXPECT_EQ(office_args[0], "-env:UserInstallation=file://" + folder + "/profile");
  EXPECT_EQ(std::vector<std::string>(office_args.begin() + 1, office_args.end()),
            (std::vector<std::string>{
                "--headless", "--norestore", "--nolockcheck", "--convert-to",
                quillet_protocol::OfficePdfExportFilter(quillet_protocol::OfficeComponent::Writer),
                "--outdir", folder + "/pdf",
                "file://" + docs_.path() + "/it%27s%20a%20100%25%20report.odt"}));
  EXPECT_EQ(ReadFile(out_.path() + "/mode"), "700\n");
  EXPECT_EQ(Arguments(),
            (std::vector<std::string>{"-d", "Corvane_PDF_Printer", "-t", "it's a 100% report.odt",
                                      "--", folder + "/pdf/converted.pdf"}));
  ExpectOwnSession();
  bool removed = false;
  for (int i = 0; i < 500 && !removed; ++i) {
    removed = ::access(folder.c_str(), F_OK) != 0;
    if (!removed)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(removed) << folder;
}

// A conversion that makes no PDF prints nothing, and leaves nothing behind.
TEST_F(ShellLaunchTest, AFailedOfficeConversionPrintsNothing) {
  InstallOffice("soffice", {"libswlo.so"}, "#!/bin/sh\ntouch " + out_.path() + "/done\nexit 0\n");
  const ScopedEnv tmp("TMPDIR", docs_.path());
  // A file whose content cannot be an office document does not even reach the suite.
  EXPECT_FALSE(
      shell_.ExecuteVerbHidden(Utf8ToWide(docs_.Write("not-one.odt", "plain words")), u"print"));
  EXPECT_NE(::access((out_.path() + "/done").c_str(), F_OK), 0);
  ::unlink((docs_.path() + "/not-one.odt").c_str());
  const std::string file = docs_.Write("broken.odt", kZipHead);
  ASSERT_TRUE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print"));
  ASSERT_TRUE(Done());
  bool clean = false;
  for (int i = 0; i < 500 && !clean; ++i) {
    clean = std::distance(std::filesystem::directory_iterator(docs_.path()),
                          std::filesystem::directory_iterator()) == 1;
    if (!clean)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(clean);
  EXPECT_NE(::access((out_.path() + "/args").c_str(), F_OK), 0) << "lp ran";
}

TEST_F(ShellLaunchTest, NothingStartsForATypeWithoutACommandOrAnotherVerb) {
  const std::string unknown = docs_.Write("data.xyz", "?");
  EXPECT_FALSE(shell_.ExecuteVerbHidden(Utf8ToWide(unknown), u"print"));
  const std::string doc = docs_.Write("doc.qdoc", "content");
  EXPECT_FALSE(shell_.ExecuteVerbHidden(Utf8ToWide(doc), u"edit"));
  EXPECT_FALSE(shell_.ExecuteVerbHidden(Utf8ToWide(docs_.path() + "/missing.qsys"), u"print"));
  EXPECT_NE(::access((out_.path() + "/args").c_str(), F_OK), 0);
}

TEST_F(ShellLaunchTest, PlainTextPrintRunsLpAndTellsTheCommand) {
  const std::string file = docs_.Write("it's a note.log", "text");
  std::u16string commandLine;
  ASSERT_TRUE(shell_.StartPlainTextPrint(Utf8ToWide(file), commandLine));
  EXPECT_EQ(WideToUtf8(commandLine), "lp -- '" + docs_.path() + "/it'\\''s a note.log'");
  ASSERT_TRUE(Done());
  ExpectOwnSession();
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"--", file}));
}

TEST_F(ShellLaunchTest, WithoutLpNothingStarts) {
  path_env_.reset();
  const ScopedEnv empty("PATH", out_.path());
  const std::string file = docs_.Write("note.txt", "text");
  std::u16string commandLine = u"unchanged";
  EXPECT_FALSE(shell_.StartPlainTextPrint(Utf8ToWide(file), commandLine));
  EXPECT_EQ(commandLine, u"unchanged");
  EXPECT_FALSE(shell_.ExecuteVerbHidden(Utf8ToWide(file), u"print"));
}

// A shell on a real run loop whose launches are watched: each case's lp stand-in is a script,
// and the loop runs until the command's end is told (or a safety timer gives up).
class ShellWatchTest : public testing::Test {
 protected:
  // Ends the loop on the safety timer.
  class Procedure : public quillet_core::platform::WindowProcedure {
   public:
    explicit Procedure(quillet_core::posix::PosixRunLoop& loop) : loop_(loop) {}
    std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t, std::intptr_t) override {
      if (message == quillet_core::platform::MESSAGE_TIMER)
        loop_.PostQuit(1);
      return 0;
    }

   private:
    quillet_core::posix::PosixRunLoop& loop_;
  };

  ShellWatchTest() : path_("PATH", bin_.path() + ":/usr/bin:/bin") {
    shell_.WatchLaunches([this](const quillet_core::platform::LaunchEnd& end) {
      ends_.push_back(end);
      loop_.PostQuit(0);
    });
  }

  // Prints a file with `script` standing in for lp; true when the end was told in time.
  bool PrintWith(const std::string& script) {
    bin_.Write("lp", "#!/bin/sh\n" + script, 0755);
    std::u16string commandLine;
    if (!shell_.StartPlainTextPrint(Utf8ToWide(docs_.Write("empty.txt", "")), commandLine))
      return false;
    EXPECT_TRUE(loop_.CreateHiddenWindow(procedure_, 0));
    loop_.SetTimer(1, 10000);
    loop_.Run();
    loop_.DestroyWindow();
    return loop_.quitCode() == 0;
  }

  TempDir bin_;
  TempDir docs_;
  ScopedEnv path_;
  quillet_core::posix::PosixRunLoop loop_;
  Procedure procedure_{loop_};
  quillet_core::posix::PosixShell shell_{loop_, ShellLookupFiles{{}, {}}};
  std::vector<quillet_core::platform::LaunchEnd> ends_;
};

TEST_F(ShellWatchTest, TellsHowTheCommandEndedWithWhatItSaid) {
  struct Case {
    std::string script;
    std::int32_t exitCode;
    std::u16string errorText;
  };
  for (const Case& c : {
           Case{"echo 'lp: No file in print request.' >&2\nexit 1\n", 1,
                u"lp: No file in print request."},
           Case{"echo 'request id is Corvane_PDF_Printer-3 (1 file(s))'\nexit 0\n", 0, u""},
           Case{"printf '\\n  first line  \\r\\n\\nsecond\\n' >&2\nexit 2\n", 2,
                u"first line; second"},
           Case{"kill -9 $$\n", 128 + 9, u""},
       }) {
    ends_.clear();
    ASSERT_TRUE(PrintWith(c.script)) << c.script;
    ASSERT_EQ(ends_.size(), 1u) << c.script;
    EXPECT_EQ(ends_[0].exitCode, c.exitCode) << c.script;
    EXPECT_EQ(WideToUtf8(ends_[0].errorText), WideToUtf8(c.errorText)) << c.script;
  }
}

// More than is kept neither blocks the command nor kills it: the rest is dropped.
TEST_F(ShellWatchTest, AFloodOnStandardErrorIsCutWithoutHarm) {
  ASSERT_TRUE(PrintWith("head -c 1000000 /dev/zero | tr '\\0' x >&2\nexit 5\n"));
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].exitCode, 5);
  EXPECT_GT(ends_[0].errorText.size(), 0u);
  EXPECT_LE(ends_[0].errorText.size(), quillet_core::posix::PosixShell::ERROR_TEXT_LIMIT);
}

// A program the command leaves behind, holding its standard error, does not hold up the end,
// and can go on writing there without being killed for it.
TEST_F(ShellWatchTest, TheEndIsToldWhileAProgramItStartedStillRuns) {
  const std::string marker = docs_.path() + "/survived";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      PrintWith("(sleep 1; echo late >&2; touch '" + marker + "') &\necho early >&2\nexit 4\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].exitCode, 4);
  EXPECT_EQ(WideToUtf8(ends_[0].errorText), "early");
  bool survived = false;
  for (int i = 0; i < 300 && !survived; ++i) {
    survived = ::access(marker.c_str(), F_OK) == 0;
    if (!survived)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(survived);
}

// The real lp against a private scheduler: the job lands in the shell's queue, not the default.
TEST(ShellCupsTest, LpPrintsToTheNamedQueue) {
  if (!PrivateCupsd::Installed())
    GTEST_SKIP() << "cupsd is not installed";
  PrivateCupsd cupsd;
  cupsd.AddBackend("sink", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(cupsd.Start()) << cupsd.ErrorLog();
  ASSERT_TRUE(cupsd.AddQueue("Corvane_PDF_Printer", "Corvane PDF Printer", "sink:/"));
  ASSERT_TRUE(cupsd.AddQueue("Default_Queue", "Default", "sink:/"));
  ASSERT_EQ(cupsd.RunClient("/usr/sbin/lpadmin", {"-d", "Default_Queue"}).exitStatus, 0);
  // Stopped queues keep their jobs, so that the test can see where the job went.
  for (const char* queue : {"Corvane_PDF_Printer", "Default_Queue"})
    ASSERT_EQ(cupsd.RunClient("/usr/sbin/cupsdisable", {queue}).exitStatus, 0);
  const ScopedEnv server("CUPS_SERVER", cupsd.server());
  TempDir docs;
  const std::string file = docs.Write("report.txt", "text\n");
  PosixShell shell(ShellLookupFiles{{docs.Write("mime.types", "text/plain txt\n")}, {}});
  shell.SetPrinterQueue("Corvane_PDF_Printer");
  std::u16string commandLine;
  ASSERT_TRUE(shell.StartPlainTextPrint(Utf8ToWide(file), commandLine));
  bool queued = false;
  for (int i = 0; i < 500 && !queued; ++i) {
    queued = cupsd.RunClient("/usr/bin/lpstat", {"-o", "Corvane_PDF_Printer"})
                 .out.find("Corvane_PDF_Printer-") != std::string::npos;
    if (!queued)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(queued) << cupsd.ErrorLog();
  EXPECT_EQ(cupsd.RunClient("/usr/bin/lpstat", {"-o", "Default_Queue"}).out, "");
}

}  // namespace
}  // namespace quillet_test
