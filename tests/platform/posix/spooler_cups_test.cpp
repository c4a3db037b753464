// The CUPS spooler adapter: its text handling on its own, then against no scheduler at all and
// against a private, real cupsd.
#include "platform/posix/spooler_cups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/private_cupsd.h"
#include "support/scoped_env.h"

namespace quillet_test {
namespace {

using quillet_core::posix::CupsSpooler;
using quillet_core::posix::PpdDriverFiles;
using quillet_core::posix::WithoutQueueOptions;

// The two names belong together: with each blank turned into '_', kPrinter gives kQueue.
// CupsSpooler is handed the UTF-16 printer name, while cupsd, its client tools and the lpoptions
// text use the queue name. Many test tables below spell the queue name out as a literal, so a
// change here has to be made there too.
constexpr const char* kQueue = "Corvane_PDF_Printer";
constexpr const char16_t* kPrinter = u"Corvane PDF Printer";

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path) {
  // Binary mode keeps CR LF pairs as they are. If the open fails, nothing reaches the string
  // stream and the result is "", so callers cannot tell a missing file from an empty one.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// One PPD text and the driver files expected from it. The name becomes part of the generated
// test's name, so it must be unique in the list and hold only letters, digits or '_'.
struct PpdCase {
  const char* name;
  std::string ppd;
  std::vector<std::string> files;
};

class PpdDriverFilesTest : public testing::TestWithParam<PpdCase> {};

TEST_P(PpdDriverFilesTest, ReadsTheDriverFileLinesInOrder) {
  EXPECT_EQ(PpdDriverFiles(GetParam().ppd), GetParam().files);
}

// TwoInOrder lists its paths out of alphabetical order, so a result that had been sorted would
// fail. In OtherKeywordsAndBrokenLines each line breaks one rule: a longer keyword, a "*%"
// comment, a leading blank, a value without quotes, and a quote not closed on its line. None of
// the five yields a file. An empty quoted value, by contrast, counts as an entry.
INSTANTIATE_TEST_SUITE_P(
    Lines, PpdDriverFilesTest,
    testing::Values(
        PpdCase{"None", "*PPD-Adobe: \"4.3\"\n*NickName: \"x\"\n", {}},
        PpdCase{"TwoInOrder",
                "*QuilletDriverFile: \"/b/second.so\"\n*NickName: \"x\"\n"
                "*QuilletDriverFile: \"/a/first.so\"\n",
                {"/b/second.so", "/a/first.so"}},
        PpdCase{"BlanksAndCrLf",
                "*QuilletDriverFile:\t  \"/with space/d.so\"\r\n",
                {"/with space/d.so"}},
        PpdCase{"LastLineWithoutEnd", "*NickName: \"x\"\n*QuilletDriverFile: \"/d.so\"", {"/d.so"}},
        PpdCase{"EmptyValueKept", "*QuilletDriverFile: \"\"\n", {""}},
        PpdCase{"OtherKeywordsAndBrokenLines",
                "*QuilletDriverFiles: \"/no.so\"\n*%QuilletDriverFile: \"/comment.so\"\n"
                " *QuilletDriverFile: \"/indented.so\"\n*QuilletDriverFile: /unquoted.so\n"
                "*QuilletDriverFile: \"/unterminated.so\n",
                {}},
        PpdCase{
            "Utf8", "*QuilletDriverFile: \"/opt/d\xc3\xbcr/d.so\"\n", {"/opt/d\xc3\xbcr/d.so"}}),
    [](const testing::TestParamInfo<PpdCase>& info) { return info.param.name; });

// An lpoptions text before and after the queue's options are taken out. The changed flag is
// expected separately, because a text without options of the queue must come back identical and be
// reported as unchanged.
struct LpoptionsCase {
  const char* name;
  std::string before;
  std::string after;
  bool changed;
};

class WithoutQueueOptionsTest : public testing::TestWithParam<LpoptionsCase> {};

TEST_P(WithoutQueueOptionsTest, RemovesOnlyTheQueuesOwnOptions) {
  // Starts as false, so a true result can only have been set by the call.
  bool changed = false;
  EXPECT_EQ(WithoutQueueOptions(GetParam().before, kQueue, changed), GetParam().after);
  EXPECT_EQ(changed, GetParam().changed);
}

// A "Dest" line only carries options, so it goes whole; a "Default" line also records which queue
// is the default, so it stays and loses just its options. The name must match in full apart from
// case: "Corvane_PDF_Printer2" and the instance "Corvane_PDF_Printer/draft" are left alone. What
// stays keeps its own blanks, tabs and line ending, as CrLfAndBlanks shows, and a last line
// without a newline is still recognised.
INSTANTIATE_TEST_SUITE_P(
    Files, WithoutQueueOptionsTest,
    testing::Values(
        LpoptionsCase{"Empty", "", "", false},
        LpoptionsCase{"DestLineGoes",
                      "Dest Corvane_PDF_Printer media=A4 sides=two-sided-long-edge\n", "", true},
        LpoptionsCase{"DefaultChoiceStays", "Default Corvane_PDF_Printer media=A4\n",
                      "Default Corvane_PDF_Printer\n", true},
        LpoptionsCase{"DefaultWithoutOptionsUnchanged", "Default Corvane_PDF_Printer\n",
                      "Default Corvane_PDF_Printer\n", false},
        LpoptionsCase{"NamesCompareWithoutCase", "dest corvane_pdf_printer copies=2\n", "", true},
        LpoptionsCase{"InstancesAndOtherQueuesStay",
                      "Default Other x=1\nDest Corvane_PDF_Printer/draft copies=2\n"
                      "Dest Corvane_PDF_Printer media=A4\nDest Corvane_PDF_Printer2 y=2\n"
                      "Dest Gone z=3\n",
                      "Default Other x=1\nDest Corvane_PDF_Printer/draft copies=2\n"
                      "Dest Corvane_PDF_Printer2 y=2\nDest Gone z=3\n",
                      true},
        LpoptionsCase{"EveryLineOfTheQueue",
                      "Dest Corvane_PDF_Printer a=1\n# note\nDest Corvane_PDF_Printer b=2",
                      "# note\n", true},
        LpoptionsCase{"CrLfAndBlanks", "  Default\tCorvane_PDF_Printer  media=A4\r\nDest X y=1\r\n",
                      "  Default\tCorvane_PDF_Printer\r\nDest X y=1\r\n", true}),
    [](const testing::TestParamInfo<LpoptionsCase>& info) { return info.param.name; });

TEST(CupsSpoolerTest, KnowsNoPrinterWhenNoSchedulerAnswers) {
  // A socket path where nothing listens; libcups reads it at its first use.
  TempDir dir;
  // A CUPS_SERVER value that begins with '/' is taken as a domain socket path. The folder is
  // freshly made and no scheduler is started on it, so connecting fails at once instead of
  // reaching the machine's own scheduler.
  ASSERT_EQ(::setenv("CUPS_SERVER", (dir.path() + "/cups.sock").c_str(), 1), 0);
  cupsSetServer(nullptr);  // forget a server read before
  CupsSpooler spooler;
  // Besides the printer and queue names, the list has names that cannot be a queue: an empty one,
  // one with '/', which CUPS does not allow in queue names, and one of 300 characters, beyond the
  // 127 that CUPS accepts.
  for (const std::u16string& name :
       {std::u16string(kPrinter), std::u16string(u"Corvane_PDF_Printer"), std::u16string(u""),
        std::u16string(u"/"), std::u16string(300, u'x')}) {
    EXPECT_FALSE(spooler.PrinterExists(name));
    EXPECT_EQ(spooler.Open(name), nullptr);
    // Filled beforehand to show that a failed call leaves the caller's list untouched rather than
    // clearing it.
    std::vector<std::u16string> files{u"kept"};
    EXPECT_FALSE(spooler.DriverDependentFiles(name, files));
    EXPECT_EQ(files, std::vector<std::u16string>{u"kept"});
    EXPECT_FALSE(spooler.ResetUserDefaults(name));
  }
  // Asked again, it still answers.
  EXPECT_FALSE(spooler.PrinterExists(kPrinter));
}

// A private scheduler with the queue of "Corvane PDF Printer" behind a backend that swallows
// every job, and a second queue beside it.
class CupsSpoolerServerTest : public testing::Test {
 protected:
  // The PPD is written before AddQueue because its path is passed there. UseInThisProcess has to
  // come before a test body runs, since JobSides talks to whichever server libcups uses by
  // default. When cupsd is missing, GTEST_SKIP returns from here and the test body does not run.
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    // CUPS runs a backend without arguments to list devices, which here exits at once with
    // success. For a job it passes five arguments and sends the data on standard input, or adds a
    // file name as the sixth; "${6:--}" picks that file, or "-" so that cat reads standard input.
    // Reading everything and exiting with 0 lets the job complete.
    cupsd_.AddBackend("sink", "#!/bin/sh\n[ $# -eq 0 ] && exit 0\ncat \"${6:--}\" >/dev/null\n");
    ASSERT_TRUE(cupsd_.Start()) << cupsd_.ErrorLog();
    const std::string ppd = cupsd_.WritePpd(
        "corvane.ppd",
        {"/usr/local/lib/quillet/libquillet-driver.so", "/opt/second driver/lib.so"});
    std::string error;
    ASSERT_TRUE(cupsd_.AddQueue(kQueue, "Corvane PDF Printer", "sink:/", ppd, {}, &error)) << error;
    // The empty PPD path makes this a raw queue, which DriverFilesNeedAQueueWithAPpd relies on.
    ASSERT_TRUE(cupsd_.AddQueue("Other_Queue", "Other", "sink:/", "", {}, &error)) << error;
    cupsd_.UseInThisProcess();
    document_ = home_.Write("page.txt", "one page\n");
  }

  void TearDown() override {
    ::unsetenv("HOME");
    if (!savedHome_.empty())
      ::setenv("HOME", savedHome_.c_str(), 1);
  }

  // Points HOME at the test's own folder for the length of the test.
  void UseTemporaryHome() {
    const char* home = std::getenv("HOME");
    // Copied into a string before setenv runs, because changing the variable may invalidate the
    // pointer getenv returned.
    savedHome_ = home != nullptr ? home : "";
    ::setenv("HOME", home_.path().c_str(), 1);
  }

  // Waits until the scheduler reports the job as no longer active (it keeps it in its history).
  bool WaitUntilJobEnds(int jobId) {
    // Up to 1000 tries with 20 ms between them, so the wait gives up after about 20 seconds plus
    // the time the lpstat runs take.
    for (int i = 0; i < 1000; ++i) {
      const ChildResult result = cupsd_.RunClient("/usr/bin/lpstat", {"-o", kQueue});
      // lpstat -o lists jobs that are not completed, each starting with "queue-id" and a blank.
      // The blank in the search text matters: without it, waiting for job 1 would also match
      // "Corvane_PDF_Printer-12".
      if (result.out.find(std::string(kQueue) + "-" + std::to_string(jobId) + " ") ==
          std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The job's "sides" attribute as the scheduler keeps it; "" when it has none.
  static std::string JobSides(int jobId) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    // The URI only identifies the job; the connection is the one CUPS_HTTP_DEFAULT stands for.
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    // cupsDoRequest frees the request, so it must not be deleted here. The response may be null on
    // failure; ippFindAttribute and ippDelete both accept that, and the result is then "".
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::string sides;
    if (ipp_attribute_t* attr = ippFindAttribute(response, "sides", IPP_TAG_KEYWORD))
      sides = ippGetString(attr, 0, nullptr);
    // The text from ippGetString belongs to the response, so it has to be copied into sides before
    // this call.
    ippDelete(response);
    return sides;
  }

  // Members are destroyed in reverse order, so spooler_ goes first and cupsd_ last. The spooler
  // therefore never outlives the scheduler object it talks to.
  PrivateCupsd cupsd_;
  TempDir home_;
  std::string savedHome_;
  std::string document_;
  CupsSpooler spooler_;
};

TEST_F(CupsSpoolerServerTest, FindsThePrinterByItsQueueName) {
  EXPECT_TRUE(spooler_.PrinterExists(kPrinter));
  EXPECT_TRUE(spooler_.PrinterExists(u"Corvane_PDF_Printer"));
  EXPECT_TRUE(spooler_.PrinterExists(u"corvane pdf printer"));  // CUPS ignores case
  EXPECT_TRUE(spooler_.PrinterExists(u"Other_Queue"));          // raw: a queue without a PPD
  EXPECT_FALSE(spooler_.PrinterExists(u"Corvane PDF Printer 2"));
  EXPECT_FALSE(spooler_.PrinterExists(u""));
  EXPECT_NE(spooler_.Open(kPrinter), nullptr);
  EXPECT_EQ(spooler_.Open(u"Corvane PDF Printer 2"), nullptr);
}

TEST_F(CupsSpoolerServerTest, AJobExistsWhileHeldAndNotAfterItIsCancelled) {
  // "-H hold" keeps the job waiting. Without it the sink backend could finish the job before
  // JobExists is asked.
  const int job = cupsd_.SubmitJob(kQueue, document_, {"-H", "hold"});
  ASSERT_GT(job, 0) << cupsd_.ErrorLog();
  auto printer = spooler_.Open(kPrinter);
  ASSERT_NE(printer, nullptr);
  EXPECT_TRUE(printer->JobExists(job));
  EXPECT_TRUE(printer->JobExists(job));  // asking does not change it

  ASSERT_EQ(cupsd_.RunClient("/usr/bin/cancel", {std::to_string(job)}).exitStatus, 0);
  EXPECT_FALSE(printer->JobExists(job));  // cancelled, in the history only
}

TEST_F(CupsSpoolerServerTest, AJobOfAnotherQueueOrUnknownIdDoesNotExistHere) {
  const int other = cupsd_.SubmitJob("Other_Queue", document_, {"-H", "hold"});
  ASSERT_GT(other, 0) << cupsd_.ErrorLog();
  auto printer = spooler_.Open(kPrinter);
  ASSERT_NE(printer, nullptr);
  // The job is real and held, so the false answer can only come from its belonging to another
  // queue; otherPrinter confirms below that the same id is found there.
  EXPECT_FALSE(printer->JobExists(other));
  auto otherPrinter = spooler_.Open(u"Other_Queue");
  ASSERT_NE(otherPrinter, nullptr);
  EXPECT_TRUE(otherPrinter->JobExists(other));
  for (const int id : {other + 1, 0, -1, 1 << 30})
    EXPECT_FALSE(printer->JobExists(id)) << id;
}

// The module prints to a member of the printer's pool: such a job is the printer's job; one of a
// queue that only looks like a member is not.
TEST_F(CupsSpoolerServerTest, AJobOfAPoolMemberExistsForThePrinter) {
  std::string error;
  // A member's name is the queue name, '-' and a number. "-2" has that form, "-02" does not
  // because of its leading zero. Both jobs are held, so only the queue name can make the two
  // answers differ.
  for (const char* queue : {"Corvane_PDF_Printer-2", "Corvane_PDF_Printer-02"})
    ASSERT_TRUE(cupsd_.AddQueue(queue, "member", "sink:/", "", {}, &error)) << error;
  const int member = cupsd_.SubmitJob("Corvane_PDF_Printer-2", document_, {"-H", "hold"});
  const int lookalike = cupsd_.SubmitJob("Corvane_PDF_Printer-02", document_, {"-H", "hold"});
  ASSERT_GT(member, 0) << cupsd_.ErrorLog();
  ASSERT_GT(lookalike, 0) << cupsd_.ErrorLog();
  auto printer = spooler_.Open(kPrinter);
  ASSERT_NE(printer, nullptr);
  EXPECT_TRUE(printer->JobExists(member));
  EXPECT_FALSE(printer->JobExists(lookalike));
}

TEST_F(CupsSpoolerServerTest, AFinishedJobNoLongerExists) {
  const int job = cupsd_.SubmitJob(kQueue, document_);
  ASSERT_GT(job, 0) << cupsd_.ErrorLog();
  // The job is submitted without a hold and must have ended before the question, or JobExists
  // could still rightly say true.
  ASSERT_TRUE(WaitUntilJobEnds(job)) << cupsd_.ErrorLog();
  auto printer = spooler_.Open(kPrinter);
  ASSERT_NE(printer, nullptr);
  EXPECT_FALSE(printer->JobExists(job));
}

TEST_F(CupsSpoolerServerTest, AnOpenPrinterWhoseQueueWasDeletedKnowsNoJob) {
  const int job = cupsd_.SubmitJob(kQueue, document_, {"-H", "hold"});
  ASSERT_GT(job, 0);
  auto printer = spooler_.Open(kPrinter);
  ASSERT_NE(printer, nullptr);
  // Deletes the queue while printer is still open, so the object has to cope with its queue
  // disappearing. PrinterExists then has to notice the deletion even though Open found the queue
  // earlier.
  ASSERT_EQ(cupsd_.RunClient("/usr/sbin/lpadmin", {"-x", kQueue}).exitStatus, 0);
  EXPECT_FALSE(printer->JobExists(job));
  EXPECT_FALSE(spooler_.PrinterExists(kPrinter));
}

TEST_F(CupsSpoolerServerTest, AQueueFoundOnceIsNotAskedForAgainButPrinterExistsAlwaysAsks) {
  UseTemporaryHome();
  const std::string file = home_.Write(".cups/lpoptions", "Dest Corvane_PDF_Printer media=A4\n");
  CupsSpooler spooler;
  // This lookup is what later calls can draw on once the scheduler has stopped. Other_Queue exists
  // on the server as well, but this spooler has never looked it up, so opening it fails.
  ASSERT_TRUE(spooler.PrinterExists(kPrinter));
  cupsd_.Stop();
  // Found before: the scheduler, gone now, is not asked again.
  EXPECT_NE(spooler.Open(kPrinter), nullptr);
  EXPECT_TRUE(spooler.ResetUserDefaults(kPrinter));
  // The file's single line was a "Dest" line of the queue, so nothing is left of it.
  EXPECT_EQ(ReadFile(file), "");
  // Never found: asked, and nothing answers.
  EXPECT_EQ(spooler.Open(u"Other_Queue"), nullptr);
  // The explicit question is asked again, and its answer is remembered.
  EXPECT_FALSE(spooler.PrinterExists(kPrinter));
  EXPECT_EQ(spooler.Open(kPrinter), nullptr);
}

TEST_F(CupsSpoolerServerTest, ReadsTheDriverFilesFromTheQueuesPpd) {
  // A successful call must replace the old content, not append to it.
  std::vector<std::u16string> files{u"stale"};
  ASSERT_TRUE(spooler_.DriverDependentFiles(kPrinter, files));
  EXPECT_EQ(files, (std::vector<std::u16string>{u"/usr/local/lib/quillet/libquillet-driver.so",
                                                u"/opt/second driver/lib.so"}));
}

TEST_F(CupsSpoolerServerTest, DriverFilesNeedAQueueWithAPpd) {
  std::vector<std::u16string> files;
  EXPECT_FALSE(spooler_.DriverDependentFiles(u"Other_Queue", files));  // raw: no PPD
  EXPECT_FALSE(spooler_.DriverDependentFiles(u"Missing", files));
  // A PPD without driver lines is read, and names no file.
  std::string error;
  ASSERT_TRUE(
      cupsd_.AddQueue("Plain", "Plain", "sink:/", cupsd_.WritePpd("plain.ppd", {}), {}, &error))
      << error;
  // Reading a PPD without driver lines counts as success with an empty result, so the old entry
  // must be gone; a queue without a PPD is a failure instead.
  files = {u"stale"};
  ASSERT_TRUE(spooler_.DriverDependentFiles(u"Plain", files));
  EXPECT_TRUE(files.empty());
}

TEST_F(CupsSpoolerServerTest, AQueueNameWithUnusualCharactersWorksThroughout) {
  // CUPS takes these characters in names; the printer name's blank and '#' become '_'.
  const std::string queue = "Corvane_PDF_(\xc3\xa9t\xc3\xa9)_100%_&_+";
  // Only the five blanks change on the way to the queue name; the brackets, '%', '&', '+' and the
  // accented letters stay, the latter as UTF-8. Several of these have to be escaped in a URI, so
  // the test goes through lookup, PPD reading and job checks with the same name.
  const std::u16string printer = u"Corvane PDF (\u00e9t\u00e9) 100% & +";
  std::string error;
  ASSERT_TRUE(
      cupsd_.AddQueue(queue, "Unusual", "sink:/", cupsd_.WritePpd("u.ppd", {"/u.so"}), {}, &error))
      << error;
  EXPECT_TRUE(spooler_.PrinterExists(printer));
  std::vector<std::u16string> files;
  ASSERT_TRUE(spooler_.DriverDependentFiles(printer, files));
  EXPECT_EQ(files, std::vector<std::u16string>{u"/u.so"});
  const int job = cupsd_.SubmitJob(queue, document_, {"-H", "hold"});
  ASSERT_GT(job, 0);
  auto open = spooler_.Open(printer);
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->JobExists(job));
  auto other = spooler_.Open(kPrinter);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->JobExists(job));
}

TEST_F(CupsSpoolerServerTest, ResetRemovesTheQueuesOptionsFromTheUsersLpoptions) {
  UseTemporaryHome();
  // The four lines cover the default choice, which must survive without its options, a named
  // instance, another queue, and a queue this scheduler does not know. The last three must come
  // through unchanged.
  const std::string before =
      "Default Corvane_PDF_Printer media=A4 sides=two-sided-long-edge\n"
      "Dest Corvane_PDF_Printer/draft copies=2\n"
      "Dest Other_Queue number-up=2\n"
      "Dest Not_On_This_Server media=Legal\n";
  const std::string file = home_.Write(".cups/lpoptions", before, 0600);
  ASSERT_TRUE(spooler_.ResetUserDefaults(kPrinter));
  EXPECT_EQ(ReadFile(file),
            "Default Corvane_PDF_Printer\n"
            "Dest Corvane_PDF_Printer/draft copies=2\n"
            "Dest Other_Queue number-up=2\n"
            "Dest Not_On_This_Server media=Legal\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits. Rewriting the file must leave its
  // mode at 0600 and not open it to other users.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The run's preset for its launches, named in the environment, goes with the reset; another
// run's preset of the queue and a name that is no preset of this queue leave the file alone.
TEST_F(CupsSpoolerServerTest, ResetRemovesOnlyThisRunsPresetOfTheQueue) {
  UseTemporaryHome();
  const std::string others =
      "Dest Corvane_PDF_Printer/quillet-other quillet-job-secret=22 media=Letter\n"
      "Dest Other_Queue/quillet-run x=1\n";
  const std::string file =
      home_.Write(".cups/lpoptions",
                  "Dest Corvane_PDF_Printer/quillet-run quillet-job-secret=11\n" + others, 0600);
  {
    // Names the right preset on a different queue, "Corvane_PDF_Printer2", so the preset line must
    // survive the first reset. The block ends this variable's lifetime before the matching one is
    // set.
    const ScopedEnv wrong("QUILLET_PRINT_DESTINATION", "Corvane_PDF_Printer2/quillet-run");
    ASSERT_TRUE(spooler_.ResetUserDefaults(kPrinter));
    EXPECT_NE(ReadFile(file), others);
  }
  // The queue part matches without regard to case. Queue and preset name must both fit:
  // "quillet-other" on this queue and "quillet-run" on Other_Queue both remain in the file.
  const ScopedEnv preset("QUILLET_PRINT_DESTINATION", "corvane_pdf_printer/quillet-run");
  ASSERT_TRUE(spooler_.ResetUserDefaults(kPrinter));
  EXPECT_EQ(ReadFile(file), others);
}

// The pool's members are the printer too: their options go, and this run's preset of a member;
// queues that only look like members stay.
TEST_F(CupsSpoolerServerTest, ResetTakesThePoolMembersOptionsAndThisRunsPresetOfOne) {
  UseTemporaryHome();
  // "-x" is not a number and "-0" is not a member number, so those lines stay. "-2" is a member,
  // but its preset "quillet-other" is not the one named in the environment.
  const std::string kept =
      "Dest Corvane_PDF_Printer-x y=1\nDest Corvane_PDF_Printer-0 z=1\n"
      "Dest Corvane_PDF_Printer-2/quillet-other quillet-job-secret=22\n";
  // Of these lines, both "-3" entries go, the second because the environment names it, and the
  // "Default" line for "-12" keeps just its queue. SetUp creates none of these members, so the
  // reset does not depend on their existing on the scheduler.
  const std::string file = home_.Write(".cups/lpoptions",
                                       "Dest Corvane_PDF_Printer-3 media=A4\n"
                                       "Default Corvane_PDF_Printer-12 a=b\n"
                                       "Dest Corvane_PDF_Printer-3/quillet-run "
                                       "quillet-job-secret=11\n" +
                                           kept,
                                       0600);
  const ScopedEnv preset("QUILLET_PRINT_DESTINATION", "Corvane_PDF_Printer-3/quillet-run");
  ASSERT_TRUE(spooler_.ResetUserDefaults(kPrinter));
  EXPECT_EQ(ReadFile(file), "Default Corvane_PDF_Printer-12\n" + kept);
}

TEST_F(CupsSpoolerServerTest, AfterTheResetJobsGetTheServersDefaultsAgain) {
  UseTemporaryHome();
  home_.Write(".cups/lpoptions", "Dest Corvane_PDF_Printer sides=two-sided-long-edge\n", 0600);
  // lp runs as a child process and finds the user's lpoptions through HOME, so the temporary
  // folder is handed to it explicitly.
  const std::vector<std::string> env = {"HOME=" + home_.path()};
  const auto submit = [&] {
    const ChildResult result =
        cupsd_.RunClient("/usr/bin/lp", {"-d", kQueue, "-H", "hold", "--", document_}, env);
    // lp answers with a text such as "request id is Corvane_PDF_Printer-7 (1 file(s))". The
    // position found is the start of the queue name; skipping the name and the '-' leaves "7
    // (1...", where atoi stops at the blank and gives 7. Without a match the result is -1, which
    // the ASSERT_GT checks reject.
    const std::size_t dash = result.out.find(std::string(kQueue) + "-");
    return dash == std::string::npos
               ? -1
               : std::atoi(result.out.c_str() + dash + std::strlen(kQueue) + 1);
  };
  const int before = submit();
  ASSERT_GT(before, 0);
  EXPECT_EQ(JobSides(before), "two-sided-long-edge");  // lp applied the user's options
  ASSERT_TRUE(spooler_.ResetUserDefaults(kPrinter));
  const int after = submit();
  ASSERT_GT(after, 0);
  // Compared with "not equal" because the job may carry the server's own default or no "sides" at
  // all, in which case JobSides gives "".
  EXPECT_NE(JobSides(after), "two-sided-long-edge");
}

TEST_F(CupsSpoolerServerTest, ResetOfAMissingQueueChangesNothing) {
  UseTemporaryHome();
  const std::string before = "Dest Corvane_PDF_Printer media=A4\n";
  const std::string file = home_.Write(".cups/lpoptions", before, 0600);
  // The file holds options of a queue that does exist, so a reset that touched the wrong queue
  // would show in its content.
  EXPECT_FALSE(spooler_.ResetUserDefaults(u"Missing Printer"));
  EXPECT_EQ(ReadFile(file), before);
}

TEST_F(CupsSpoolerServerTest, ResetWithoutAnLpoptionsFileCreatesNone) {
  UseTemporaryHome();
  // Having nothing to remove counts as success, and neither the file nor the .cups folder may
  // appear as a side effect.
  EXPECT_TRUE(spooler_.ResetUserDefaults(kPrinter));
  EXPECT_NE(::access((home_.path() + "/.cups/lpoptions").c_str(), F_OK), 0);
  EXPECT_NE(::access((home_.path() + "/.cups").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quillet_test
