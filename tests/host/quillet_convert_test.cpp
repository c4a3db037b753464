// quillet-convert run for real, with the stand-in module: argument errors, the JSON result,
// several documents at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standin_run.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/named_case.h"
#include "support/no_print_server.h"

namespace {

using quillet_test::PrintTo;

using quillet_host_test::ConvertPath;
using quillet_host_test::StandinPath;
using quillet_test::ChildResult;
using quillet_test::NoPrintServer;
using quillet_test::ReadFile;
using quillet_test::RunChild;
using quillet_test::TempDir;

// The shared-memory objects of any run, by name.
std::set<std::string> ShmObjects() {
  // A /dev/shm that cannot be opened gives an empty set, not a failure. The callers only compare
  // or list names, so an empty set reads as "no objects".
  std::set<std::string> names;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      // Only names with this prefix count, because /dev/shm is shared by the whole machine and
      // holds objects of unrelated programs.
      if (name.starts_with("atMemMap"))
        names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

// Objects that appeared since `before` and stay: other tests' runs may come and go meanwhile.
std::set<std::string> LeftBehind(const std::set<std::string>& before) {
  // Polls up to 20 times, 100 ms apart, so about two seconds at most, and returns at the first
  // round that finds nothing new. A name already in `before` is never reported, so the caller must
  // take that snapshot before its run starts.
  std::set<std::string> left;
  for (int round = 0; round < 20; ++round) {
    // Each round starts from empty, so the result is the last snapshot and not a union. An object
    // that another test held for a moment in round 1 does not count if it is gone by round 2.
    left.clear();
    for (const std::string& name : ShmObjects()) {
      if (!before.contains(name))
        left.insert(name);
    }
    if (left.empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return left;
}

// The files in a folder.
std::set<std::string> FilesIn(const std::string& path) {
  // Names only, one level deep: folders and FIFOs are listed like plain files, contents are not
  // looked at. Hidden names are kept on purpose of the comparison, since the tool's unfinished
  // output has a name such as `.out.pdf.*` and would otherwise go unseen.
  std::set<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..")
        names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

ChildResult Convert(std::vector<std::string> args, const std::string& cwd = "",
                    const std::vector<std::string>& environment = {}) {
  // The prefix test catches both spellings, `--module=PATH` and `--module PATH` as two arguments,
  // so a case that brings its own module is left alone.
  bool moduleGiven = false;
  for (const std::string& a : args)
    moduleGiven = moduleGiven || a.starts_with("--module");
  // The module goes in front, not at the end: in the MissingValue case the last argument is a bare
  // `-o`, and anything appended would become its value and hide the error under test.
  if (!moduleGiven)
    args.insert(args.begin(), "--module=" + StandinPath());
  quillet_test::ChildOptions options;
  options.workingDirectory = cwd;
  options.extraEnvironment = quillet_host_test::NoSystemPaper();
  options.extraEnvironment.push_back(NoPrintServer());
  options.extraEnvironment.insert(options.extraEnvironment.end(), environment.begin(),
                                  environment.end());
  return RunChild(ConvertPath(), args, options);
}

// Runs quillet-convert (with the stand-in module) with a /dev/shm of its own, a fresh tmpfs in a
// private mount namespace, so that `left` receives exactly the shared-memory objects this run
// left behind, whatever other tests do meanwhile. Without root or unshare it runs as Convert
// does and compares /dev/shm before and after instead.
ChildResult ConvertWithOwnShm(std::vector<std::string> args, std::set<std::string>& left) {
  // `left` is an output only. It is emptied first, so a reused set cannot carry names over from an
  // earlier run.
  left.clear();
  // Both conditions are needed for the private mount: root's rights to mount, and the unshare
  // program to make the namespace. In the other case the snapshot, the run and LeftBehind have to
  // happen in exactly this order.
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    const std::set<std::string> before = ShmObjects();
    ChildResult r = Convert(std::move(args));
    left = LeftBehind(before);
    return r;
  }
  bool moduleGiven = false;
  for (const std::string& a : args)
    moduleGiven = moduleGiven || a.starts_with("--module");
  if (!moduleGiven)
    args.insert(args.begin(), "--module=" + StandinPath());
  // The list of leftovers has to reach this process from inside the namespace, whose /dev/shm
  // disappears with the shell. It is therefore written to a file in this folder, and the folder
  // must live until the list has been read below.
  TempDir scratch;
  const std::string list = scratch.path() + "/left";
  // After `-c` and its script, "sh" becomes $0 and `list` becomes $1. `shift` drops the list, so
  // "$@" is the tool followed by its arguments, with no quoting needed. The tool's status is saved
  // before `ls` runs, since `ls` would replace $?. Private propagation keeps the tmpfs out of the
  // machine's own /dev/shm. A failed mount ends with 99, which no caller expects, so it cannot
  // pass for a run that left nothing.
  std::vector<std::string> command = {
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount -t tmpfs quillet-test /dev/shm || exit 99; list=$1; shift; \"$@\"; status=$?; "
      "ls -A /dev/shm > \"$list\"; exit $status",
      "sh",
      list,
      ConvertPath()};
  command.insert(command.end(), args.begin(), args.end());
  ChildResult r =
      RunChild("/usr/bin/unshare", command, quillet_test::WithEnvironment({NoPrintServer()}));
  // Every name counts here, without the prefix that ShmObjects asks for, because this /dev/shm
  // began empty and only this run used it. If the list was never written the loop does not run and
  // `left` stays empty; the exit status then has to show the failure.
  std::ifstream names(list);
  for (std::string name; std::getline(names, name);) {
    if (!name.empty())
      left.insert(name);
  }
  return r;
}

// Bad input: a line naming the problem (and, for a misused option, the hint to the help),
// exit status 2, nothing started, nothing left behind; with --json also one JSON object.
struct BadInputCase {
  // Becomes the last part of the test's name through the lambda at the instantiation, so it must
  // be unique in the suite and hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  // Looked for as a substring, both in the first line of standard error and in the JSON member
  // "error". An "@" in it is replaced by the test's folder as in `args`.
  const char* linePart;
  // Cases about a file, a folder or a configuration's content pass false as their last value.
  // Cases about the command line itself leave it out.
  bool usage = true;  // a misused option: the help hint follows
};

// Each test gets a fresh folder with the props of all the cases in it, and a case picks the ones
// it names. A new prop is written in SetUp, so that it is there before the test takes its snapshot
// of the folder.
class BadInput : public ::testing::TestWithParam<BadInputCase> {
 protected:
  void SetUp() override {
    // The scripts below begin by touching this file. If the tool starts the module despite the bad
    // input, the file appears in the folder and the comparison of file names fails.
    marker_ = dir_.path() + "/module-started";
    // Apart from the marker, the script is that of a successful conversion. A check that is
    // missing in the tool therefore shows as a wrong exit status and a new file, and not as some
    // other failure that looks similar.
    dir_.Write("in.txt", "touch:" + marker_ + ";pdf;status:3:1:1");
    dir_.Write("b.txt", "touch:" + marker_ + ";pdf;status:3:1:1");
    // An input that already ends in .pdf: without -o the PDF goes beside the input under the same
    // stem, which here is the input itself.
    dir_.Write("doc.pdf", "touch:" + marker_ + ";pdf;status:3:1:1");
    // The file name is 300 letters and ".pdf", 304 bytes, more than the 255 that common Linux file
    // systems allow for one name.
    dir_.Write("long.json",
               "{\"output-file\": \"" + dir_.path() + "/" + std::string(300, 'x') + ".pdf\"}");
    dir_.Write("nul.json", "{\"output-file\": \"" + dir_.path() + "/victim.txt\\u0000.pdf\"}");
    dir_.Write("victim.txt", "keep");
    // A lone byte 0xE9 is a letter in Latin-1 but is not valid UTF-8. The `t` and the dot end the
    // two hex escapes, as neither is a hex digit. The expected message shows U+FFFD in place of
    // each such byte.
    dir_.Write("latin1-\xe9t\xe9.txt", "touch:" + marker_ + ";pdf;status:3:1:1");
    dir_.Write("same.json", "{\"input-file\": \"" + dir_.path() + "/in.txt\", \"output-file\": \"" +
                                dir_.path() + "/in.txt\"}");
    dir_.Write("mem.json", "{\"get-output-pdf-inmemory\": true}");
    // Two bytes of JSON and 1,048,576 spaces make 1,048,578 bytes, two over 1 MiB. The text is
    // still a valid empty object, so its size is the one reason to refuse it.
    dir_.Write("large.json", "{}" + std::string(1 << 20, ' '));
    ::mkfifo((dir_.path() + "/config.fifo").c_str(), 0600);
    ::mkfifo((dir_.path() + "/out.fifo").c_str(), 0600);
    ::mkdir((dir_.path() + "/locked").c_str(), 0555);
  }
  // Works on copies, since the parameter is shared by both tests. "@/in.txt" becomes the folder's
  // path followed by "/in.txt". The search starts from the front again after each replacement, so
  // it ends only because the folder's own path holds no "@"; the same holds for the other "@"
  // loops here.
  std::vector<std::string> Args() const {
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
      for (std::size_t at = a.find('@'); at != std::string::npos; at = a.find('@'))
        a.replace(at, 1, dir_.path());
      args.push_back(a);
    }
    return args;
  }
  // The expected text gets the same replacement as the arguments, so a message can be checked with
  // the full path in it, for example "the input file '<folder>/nope.txt' does not exist".
  std::string LinePart() const {
    std::string part = GetParam().linePart;
    for (std::size_t at = part.find('@'); at != std::string::npos; at = part.find('@'))
      part.replace(at, 1, dir_.path());
    return part;
  }
  TempDir dir_;
  std::string marker_;
};

TEST_P(BadInput, NamedExit2NothingLeftBehind) {
  // Taken after SetUp and before the run, so the props are part of it and any difference comes
  // from the tool or from a module it started.
  const std::set<std::string> before = FilesIn(dir_.path());
  std::set<std::string> leftInShm;
  const ChildResult r = ConvertWithOwnShm(Args(), leftInShm);
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_EQ(r.out, "");
  // The first line with its newline. If standard error has no newline at all, npos + 1 wraps to 0,
  // `first` is empty and the check of the prefix fails, as it should.
  const std::string first = r.err.substr(0, r.err.find('\n') + 1);
  EXPECT_TRUE(first.starts_with("quillet-convert: ")) << r.err;
  EXPECT_NE(first.find(LinePart()), std::string::npos) << r.err;
  // What follows the first line is compared as a whole: exactly the hint, or nothing at all. A
  // second message or a stray warning fails the test.
  const std::string rest = r.err.substr(first.size());
  EXPECT_EQ(rest, GetParam().usage ? "Try 'quillet-convert --help' for more information.\n" : "")
      << r.err;
  // This compares names in both directions: it catches the marker, a PDF, a temporary file, and
  // also a prop that was deleted. It cannot see a changed content, which is why victim.txt is read
  // separately.
  EXPECT_EQ(FilesIn(dir_.path()), before) << "something was left behind";
  EXPECT_EQ(ReadFile(dir_.path() + "/victim.txt"), "keep");
  // The text after << is evaluated only when the expectation fails, and then the set is not empty,
  // so begin() can be dereferenced.
  EXPECT_TRUE(leftInShm.empty()) << *leftInShm.begin();
}

// Runs the same cases again, now for the JSON on standard output. It uses plain Convert, because
// the test above already looks for leftovers.
TEST_P(BadInput, JsonTellsTheErrorToo) {
  std::vector<std::string> args = Args();
  // In front for the same reason as the module: a case that ends in an option without its value
  // must keep that option last.
  args.insert(args.begin(), "--json");
  const ChildResult r = Convert(args);
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  rapidjson::Document d;
  d.Parse(r.out.c_str());
  // These two have to stop the test, not just note a failure: RapidJSON asserts when a value that
  // is not an object, or a member that is missing, is accessed by name.
  ASSERT_FALSE(d.HasParseError()) << r.out;
  ASSERT_TRUE(d.IsObject()) << r.out;
  EXPECT_FALSE(d["ok"].GetBool());
  EXPECT_EQ(d["exit-status"].GetInt(), 2);
  EXPECT_NE(std::string(d["error"].GetString()).find(LinePart()), std::string::npos) << r.out;
  // Nothing was started, so there is no result for any document, not even a failed one. The error
  // stands at the top level only.
  EXPECT_EQ(d["results"].Size(), 0u);
}

// Each case runs through both tests above, so its expected text has to fit the console line and
// the JSON error alike. To tell a misused option from a bad file, give or leave out the last
// value: "--paper A9000" is followed by the hint to the help, a missing input file is not.
INSTANTIATE_TEST_SUITE_P(
    Convert, BadInput,
    ::testing::Values(
        BadInputCase{"MissingInput",
                     {"@/nope.txt", "-o", "@/out.pdf"},
                     "the input file '@/nope.txt' does not exist",
                     false},
        BadInputCase{
            "InputIsAFolder", {"@/locked", "-o", "@/out.pdf"}, "is not a regular file", false},
        // Permission bits do not stop root; /proc takes no new file from anyone.
        BadInputCase{"UnwritableFolder",
                     {"@/in.txt", "-o", "/proc/out.pdf"},
                     "cannot write to the output folder '/proc'",
                     false},
        BadInputCase{"InputNameNotUtf8",
                     {"@/latin1-\xe9t\xe9.txt", "-o", "@/out.pdf"},
                     "the input path '@/latin1-\uFFFDt\uFFFD.txt' is not valid UTF-8",
                     false},
        BadInputCase{"OutputNameNotUtf8",
                     {"@/in.txt", "-o", "@/out-\xfe.pdf"},
                     "the output path '@/out-\uFFFD.pdf' is not valid UTF-8",
                     false},
        BadInputCase{"MissingFolder",
                     {"@/in.txt", "-o", "@/none/out.pdf"},
                     "the output folder '@/none' does not exist",
                     false},
        BadInputCase{"MissingFolderWithSlash",
                     {"@/in.txt", "-o", "@/none/"},
                     "the output folder '@/none' does not exist",
                     false},
        BadInputCase{"UnknownOption", {"@/in.txt", "-o", "@/out.pdf", "--bogus"}, "--bogus"},
        BadInputCase{"MissingValue", {"@/in.txt", "-o"}, "-o"},
        BadInputCase{"BadPaper",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "A9000"},
                     "--paper: cannot read the page size 'A9000' (a name: A0-A6, B0-B5"},
        BadInputCase{"PaperWithoutHeight",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "210x"},
                     "cannot read the page size '210x'"},
        BadInputCase{"NegativePaper",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "-210x297mm"},
                     "cannot read the page size"},
        BadInputCase{"PaperUnknownUnit",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "210x297ft"},
                     "cannot read the page size '210x297ft'"},
        // Taken as millimetres, a size in inches would be a postage stamp.
        BadInputCase{"PaperWithoutUnit",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "8.5x11"},
                     "--paper: the page size '8.5x11' has no unit: add mm, cm, in or pt, such as "
                     "8.5x11in or 8.5x11mm"},
        BadInputCase{"PaperWithoutUnitInADescriptiveName",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "custom_215.9x279.4"},
                     "cannot read the page size 'custom_215.9x279.4'"},
        BadInputCase{"BadMargins",
                     {"@/in.txt", "-o", "@/out.pdf", "--margins", "5,x"},
                     "--margins: cannot read the margins '5,x'"},
        BadInputCase{"MarginTooLarge",
                     {"@/in.txt", "-o", "@/out.pdf", "--margins", "4000"},
                     "cannot read the margins"},
        BadInputCase{"BadGrid",
                     {"@/in.txt", "-o", "@/out.pdf", "--grid", "0x2"},
                     "--grid: cannot read the grid '0x2'"},
        BadInputCase{"BadScale",
                     {"@/in.txt", "-o", "@/out.pdf", "--scale", "half"},
                     "--scale: 'half' is not a whole percentage"},
        BadInputCase{"BadOrientation",
                     {"@/in.txt", "--orientation", "sideways"},
                     "--orientation: 'sideways' is neither portrait nor landscape"},
        BadInputCase{"BadMethod",
                     {"@/in.txt", "-o", "@/out.pdf", "--method", "fax"},
                     "--method: 'fax' is not a method"},
        BadInputCase{
            "FitAndScale", {"@/in.txt", "-o", "@/out.pdf", "--fit", "--scale", "50"}, "excludes"},
        BadInputCase{"QuietAndVerbose", {"@/in.txt", "-q", "-v"}, "excludes"},
        BadInputCase{"NoInput", {"-o", "@/out.pdf"}, "no input file given"},
        BadInputCase{"OutputIsInput", {"@/in.txt", "-o", "@/in.txt"}, "is the input file", false},
        BadInputCase{"DefaultOutputIsInput", {"@/doc.pdf"}, "is the input file", false},
        BadInputCase{"SeveralInputsToOneFile",
                     {"@/in.txt", "@/b.txt", "-o", "@/out.pdf"},
                     "the output folder '@/out.pdf' does not exist",
                     false},
        BadInputCase{"SeveralInputsToStdout",
                     {"@/in.txt", "@/b.txt", "-o", "-"},
                     "standard output takes the PDF of one document only"},
        BadInputCase{"StdinTwice", {"-", "-", "-o", "@/"}, "can be read only once"},
        BadInputCase{
            "StdinIntoAFolder", {"-", "-o", "@/"}, "name the PDF with -o FILE.pdf or -o -"},
        BadInputCase{"StdinWithoutOutputAmongOthers",
                     {"@/in.txt", "-"},
                     "the PDF of standard input would go to standard output, which takes one "
                     "document only"},
        BadInputCase{"ExternalWithInput",
                     {"@/in.txt", "--method", "external"},
                     "--method external prints no file itself"},
        BadInputCase{
            "ExternalWithoutOutput", {"--method", "none"}, "no input file to name the PDF after"},
        BadInputCase{"MissingConfig",
                     {"@/in.txt", "-o", "@/out.pdf", "--config", "@/c.json"},
                     "cannot read the configuration file '@/c.json'",
                     false},
        // Read to the end, these would wait for a writer or exhaust the memory.
        BadInputCase{"ConfigIsAFifo",
                     {"@/in.txt", "-o", "@/out.pdf", "--config", "@/config.fifo"},
                     "the configuration file '@/config.fifo' is not a regular file",
                     false},
        BadInputCase{"ConfigIsADevice",
                     {"@/in.txt", "-o", "@/out.pdf", "--config", "/dev/zero"},
                     "the configuration file '/dev/zero' is not a regular file",
                     false},
        BadInputCase{"ConfigOver1MiB",
                     {"@/in.txt", "-o", "@/out.pdf", "--config", "@/large.json"},
                     "the configuration file '@/large.json' is larger than 1 MiB",
                     false},
        BadInputCase{"OutputIsAFifo",
                     {"@/in.txt", "-o", "@/out.fifo"},
                     "the output '@/out.fifo' is not a regular file",
                     false},
        BadInputCase{"ConfigNotJson",
                     {"@/in.txt", "-o", "@/out.pdf", "--config", "@/in.txt"},
                     "is not a JSON object",
                     false},
        // The configuration's paths get the checks -o gets, before the record could cut them.
        BadInputCase{"ConfigOutputTooLong",
                     {"@/in.txt", "--config", "@/long.json"},
                     "the output-file of the configuration '@/long.json'",
                     false},
        BadInputCase{"ConfigOutputWithNul",
                     {"@/in.txt", "--config", "@/nul.json"},
                     "holds a NUL character",
                     false},
        BadInputCase{
            "ConfigOutputIsInput", {"--config", "@/same.json"}, "is the input file", false},
        BadInputCase{"ConfigInMemory",
                     {"@/in.txt", "--config", "@/mem.json"},
                     "get-output-pdf-inmemory",
                     false},
        BadInputCase{"ModuleNotRunnable",
                     {"@/in.txt", "-o", "@/out.pdf", "--module", "@/b.txt"},
                     "is not a runnable file",
                     false},
        BadInputCase{"EmptyPrinter", {"@/in.txt", "--printer", ""}, "--printer: the printer name"},
        BadInputCase{"ZeroJobs",
                     {"@/in.txt", "-o", "@/out.pdf", "-j", "0"},
                     "--jobs: '0' is not a whole number from 1 to 256"},
        BadInputCase{"JobsNotANumber",
                     {"@/in.txt", "-j", "abc"},
                     "--jobs: 'abc' is not a whole number from 1 to 256"},
        BadInputCase{"BadTimeout",
                     {"@/in.txt", "--timeout", "soon"},
                     "--timeout: 'soon' is not a number of seconds"},
        BadInputCase{"ZeroTimeout",
                     {"@/in.txt", "--timeout", "0"},
                     "--timeout: '0' is not a number of seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two inputs with the same name would overwrite each other's PDF.
TEST(Convert, SameNamedInputsAreRefused) {
  // Both a/x.txt and b/x.txt lead to x.pdf in the one output folder. The tool has to see this from
  // the names before it converts anything, hence exit status 2 and not 1.
  TempDir dir;
  ::mkdir((dir.path() + "/a").c_str(), 0755);
  ::mkdir((dir.path() + "/b").c_str(), 0755);
  dir.Write("a/x.txt", "");
  dir.Write("b/x.txt", "");
  const ChildResult r =
      Convert({dir.path() + "/a/x.txt", dir.path() + "/b/x.txt", "-o", dir.path()});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("would both be written to '" + dir.path() + "/x.pdf'"), std::string::npos)
      << r.err;
}

// Parses the JSON result; fails the test when stdout is not one JSON object.
rapidjson::Document ParseJson(const std::string& text) {
  // EXPECT is used because the ASSERT macros need a function that returns void. The function
  // therefore returns even after a failed parse, and the caller has to check IsObject() with an
  // ASSERT before it reads members. Text after the first JSON value is a parse error in RapidJSON,
  // so two objects in a row fail too.
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text;
  EXPECT_TRUE(d.IsObject()) << text;
  return d;
}

TEST(ConvertJson, OneObjectWithEveryMember) {
  TempDir dir;
  // The numbers are followed through to the result: job 12 and 3 pages come back as "job-id" and
  // "pages-printed", and "Done" comes back with "status-code" 3.
  const std::string in = dir.Write("doc.txt", "status:2;pages:12:3;pdf;status:Done:12:3");
  const ChildResult r = Convert({in, "-o", dir.path() + "/doc.pdf", "--json"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  // With --json a clean run says nothing on standard error; the progress line that other tests
  // expect there is absent.
  EXPECT_EQ(r.err, "");
  const rapidjson::Document d = ParseJson(r.out);
  ASSERT_TRUE(d.IsObject());
  EXPECT_TRUE(d["ok"].GetBool());
  ASSERT_TRUE(d["results"].IsArray());
  ASSERT_EQ(d["results"].Size(), 1u);
  // A reference into `d`, valid only as long as the document lives and is not changed.
  const auto& o = d["results"][0];
  EXPECT_STREQ(o["input"].GetString(), in.c_str());
  // EXPECT_EQ compares the text here because the other side is a std::string. Where both sides are
  // C strings EXPECT_STREQ is needed, since EXPECT_EQ would compare the pointers.
  EXPECT_EQ(o["output"].GetString(), dir.path() + "/doc.pdf");
  EXPECT_TRUE(o["ok"].GetBool());
  EXPECT_STREQ(o["outcome"].GetString(), "converted");
  EXPECT_STREQ(o["status"].GetString(), "Done");
  EXPECT_EQ(o["status-code"].GetInt(), 3);
  EXPECT_EQ(o["job-id"].GetInt(), 12);
  EXPECT_EQ(o["pages-printed"].GetInt(), 3);
  EXPECT_EQ(o["exit-status"].GetInt(), 0);
  EXPECT_EQ(o["exit-code"].GetInt(), 0);
  EXPECT_TRUE(o["signal"].IsNull());
  EXPECT_TRUE(o["message"].IsString());
  ASSERT_TRUE(o["console"].IsArray());
  // The module's closing status has to be the last line of the console. The lines of the earlier
  // steps may come before it, and their number is left open.
  EXPECT_STREQ(o["console"][o["console"].Size() - 1].GetString(),
               "Quillet Status: Done, JobID: 12, Pages printed: 3");
  EXPECT_TRUE(o["errors"].IsArray());
  EXPECT_TRUE(ReadFile(dir.path() + "/doc.pdf").starts_with("%PDF-"));
}

TEST(ConvertJson, FailureCarriesTheSignedExitCode) {
  TempDir dir;
  // The script prints the module's error line and then ends with -3, without writing a PDF.
  const std::string in = dir.Write("doc.txt",
                                   "say:Quillet Error: Failed to find the printer driver installer "
                                   "'install';exit:-3");
  const ChildResult r = Convert({in, "-o", dir.path() + "/doc.pdf", "--json"});
  EXPECT_EQ(r.exitStatus, 1);
  const rapidjson::Document d = ParseJson(r.out);
  ASSERT_TRUE(d.IsObject());
  EXPECT_FALSE(d["ok"].GetBool());
  const auto& o = d["results"][0];
  EXPECT_STREQ(o["outcome"].GetString(), "module-failed");
  // A process can hand over only the low 8 bits of its status, so -3 arrives as 256 - 3 = 253.
  // "exit-status" keeps this raw value and "exit-code" gives back the signed number that the
  // module meant.
  EXPECT_EQ(o["exit-status"].GetInt(), 253);
  EXPECT_EQ(o["exit-code"].GetInt(), -3);
  EXPECT_NE(std::string(o["message"].GetString()).find("installer 'install'"), std::string::npos);
}

// Each result names its error kind for a program to act on, whatever the message says: the
// library's when the conversion failed, the tool's own when no PDF could be placed.
struct ErrorKindCase {
  const char* name;
  const char* script;             // the stand-in's script, the document's text
  std::vector<std::string> more;  // further arguments; "@" is the test's folder
  // The exit status of quillet-convert itself, not that of the module: 1 for each failed case in
  // the table, although the modules end with -2, -3 or 7.
  int exitStatus;
  const char* outcome;
  // Besides being compared with the member "error", the value "none" decides whether the test
  // checks that no PDF was kept.
  const char* error;
  const char* failedStep;  // nullptr: the member is null
};

class ConvertJsonErrorKind : public ::testing::TestWithParam<ErrorKindCase> {};

// Writes the case's script as the document, converts it with --json and compares the three members
// that a program would act on: outcome, error and failed step.
TEST_P(ConvertJsonErrorKind, NamesTheKind) {
  const ErrorKindCase& c = GetParam();
  TempDir dir;
  const std::string in = dir.Write("doc.txt", c.script);
  std::vector<std::string> args = {in, "-o", dir.path() + "/doc.pdf", "--json"};
  // The further arguments come after the fixed ones, so an option such as --timeout applies on top
  // of the same basic command in every case.
  for (std::string a : c.more) {
    for (std::size_t at = a.find('@'); at != std::string::npos; at = a.find('@'))
      a.replace(at, 1, dir.path());
    args.push_back(a);
  }
  const ChildResult r = Convert(args);
  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
  const rapidjson::Document d = ParseJson(r.out);
  // The order inside the condition matters: HasMember may be asked only of an object, and
  // "results" may be read only once it is known to exist. The && stops at the first part that is
  // false.
  ASSERT_TRUE(d.IsObject() && d.HasMember("results") && d["results"].Size() == 1) << r.out;
  const auto& o = d["results"][0];
  EXPECT_STREQ(o["outcome"].GetString(), c.outcome) << r.out;
  ASSERT_TRUE(o["error"].IsString()) << r.out;
  EXPECT_STREQ(o["error"].GetString(), c.error) << r.out;
  // The member has to be there in either case. When no step failed it must be null, which is
  // checked, and not an empty string.
  if (c.failedStep)
    EXPECT_STREQ(o["failed-step"].GetString(), c.failedStep) << r.out;
  else
    EXPECT_TRUE(o["failed-step"].IsNull()) << r.out;
  if (std::string(c.error) != "none") {
    EXPECT_NE(::access((dir.path() + "/doc.pdf").c_str(), F_OK), 0) << "a failed PDF was kept";
  }
}

// "outcome" and "error" answer different questions, as NoPdfWritten shows: the module reported
// Done, so the outcome is "converted", yet no file came, so the error is "output-failed" and the
// exit status 1. Exit codes -2 and -3 have kinds of their own, while an exit with 7 after a first
// status counts as a crash.
const ErrorKindCase kErrorKinds[] = {
    {"Converted", "status:2;pages:4:1;pdf;status:Done:4:1", {}, 0, "converted", "none", nullptr},
    {"SettingsFailed", "exit:-2", {}, 1, "module-failed", "settings-failed", nullptr},
    {"PrinterSetupFailed", "exit:-3", {}, 1, "module-failed", "printer-setup-failed", nullptr},
    {"ModuleDied", "status:2;exit:7", {}, 1, "module-failed", "module-crashed", nullptr},
    {"TimedOut", "status:2;wait", {"--timeout", "0.3"}, 1, "cancelled", "cancelled", nullptr},
    {"NoPdfWritten", "status:2;status:Done:4:1", {}, 1, "converted", "output-failed", nullptr},
    // The stand-in's small PDF is not one that the steps after the print can read.
    {"StepAfterThePrint",
     "status:2;pdf;status:Done:4:1",
     {"--pages", "9"},
     1,
     "step-failed",
     "step-failed",
     "reading"},
};

// The full test names read Kinds/ConvertJsonErrorKind.NamesTheKind/TimedOut and so on, which is
// what a test filter has to match.
INSTANTIATE_TEST_SUITE_P(Kinds, ConvertJsonErrorKind, ::testing::ValuesIn(kErrorKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A module that claims Done is not believed without a PDF; the file the run began is removed.
struct OutputCheckCase {
  const char* name;
  const char* script;
  const char* messagePart;
};

class OutputCheck : public ::testing::TestWithParam<OutputCheckCase> {};

// Runs without --json, so the reason has to show up in the text on standard error.
TEST_P(OutputCheck, DoneWithoutAPdfFails) {
  TempDir dir;
  const std::string in = dir.Write("doc.txt", GetParam().script);
  const ChildResult r = Convert({in, "-o", dir.path() + "/doc.pdf"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(GetParam().messagePart), std::string::npos) << r.err;
  // Comparing with exactly one name shows two things at once: no doc.pdf was put in place, and no
  // hidden temporary file stayed beside it.
  EXPECT_EQ(FilesIn(dir.path()), std::set<std::string>{"doc.txt"}) << "a broken output was kept";
}

// The cases fail at different points. NoFile reports Done and writes nothing; NotAPdf writes
// "hello", which lacks the %PDF- start; FailedAfterStarting writes a proper PDF and then dies, so
// even a readable file is thrown away when its module did not end well.
INSTANTIATE_TEST_SUITE_P(
    Convert, OutputCheck,
    ::testing::Values(
        OutputCheckCase{"NoFile", "status:2;status:Done:1:1", "no PDF was written"},
        OutputCheckCase{"NotAPdf", "text:hello;status:2;status:Done:1:1", "is not a PDF"},
        OutputCheckCase{"FailedAfterStarting", "pdf;status:2;segv", "killed by SIGSEGV"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stale PDF from an earlier run does not make a run that wrote nothing a success.
TEST(Convert, StalePdfIsNotAResult) {
  // The script reports Done without a `pdf` step. A check that merely looked for a PDF at the
  // output path would find the old one and call the run a success.
  TempDir dir;
  const std::string out = dir.Write("doc.pdf", "%PDF-1.4 old\n");
  const std::string in = dir.Write("doc.txt", "status:2;status:Done:1:1");
  const ChildResult r = Convert({in, "-o", out});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  // The content is compared as well as the exit status: the old file must be neither emptied nor
  // removed when the new run fails.
  EXPECT_EQ(ReadFile(out), "%PDF-1.4 old\n") << "an earlier file is left as it was";
}

// Two runs to one output path: the output is always one run's whole PDF, and a run that fails
// removes nothing that another run put there.
TEST(Convert, RunsToOneOutputTouchOnlyWhatTheyMade) {
  // The order of the two runs is enforced by the scripts: `await:@OUT@` holds the second module
  // until the output exists, which happens when the first run has put its PDF there. Whatever the
  // second does afterwards therefore meets a finished file of the first.
  struct Case {
    const char* name;
    const char* first;   // the script of the run that writes first
    const char* second;  // the script of the run that ends after the first has written
    int secondStatus;
    const char* expected;  // the output's content afterwards
  };
  const std::string threePages = "%PDF-1.4\n% quillet stand-in, 3 pages\n%%EOF\n";
  const std::string fivePages = "%PDF-1.4\n% quillet stand-in, 5 pages\n%%EOF\n";
  const Case cases[] = {
      {"the second fails", "pdf:3;status:2;status:Done:1:3", "status:2;await:@OUT@;exit:-1", 1,
       "3"},
      {"the second writes half and dies", "pdf:3;status:2;status:Done:1:3",
       "status:2;await:@OUT@;text:%PDF-1.4 half;segv", 1, "3"},
      {"the second is not a PDF", "pdf:3;status:2;status:Done:1:3",
       "status:2;await:@OUT@;text:hello;status:Done:1:1", 1, "3"},
      {"both succeed, the later one wins", "pdf:3;status:2;status:Done:1:3",
       "status:2;await:@OUT@;pdf:5;status:Done:1:5", 0, "5"},
  };
  for (const Case& c : cases) {
    // A new folder for each case. With a shared one, the output of the case before would satisfy
    // `await` at once and the order of the runs would be lost.
    TempDir dir;
    const std::string out = dir.path() + "/out.pdf";
    // Puts the real output path into a script. The marker is the five characters @OUT@, hence the
    // 5; a script without it comes back unchanged.
    const auto script = [&](std::string text) {
      for (std::size_t at = text.find("@OUT@"); at != std::string::npos; at = text.find("@OUT@"))
        text.replace(at, 5, out);
      return text;
    };
    const std::string first = dir.Write("first.txt", script(c.first));
    const std::string second = dir.Write("second.txt", script(c.second));
    // The run that ends last has to be started first and in the background, as it waits for the
    // other one. It does not go through Convert, so the module and the print server setting are
    // passed here.
    quillet_test::Background later(ConvertPath(), {"--module=" + StandinPath(), second, "-o", out},
                                   {NoPrintServer()}, dir.path() + "/second.log");
    const ChildResult earlier = Convert({first, "-o", out});
    EXPECT_EQ(earlier.exitStatus, 0) << c.name << ": " << earlier.err;
    // Has to come before the output and the folder are looked at: until the second run has ended,
    // it may still replace the PDF or have its temporary file in the folder.
    EXPECT_EQ(later.WaitFor(30), c.secondStatus) << c.name << ": " << later.err();
    // Wrapping "3" in a std::string makes this a comparison of text; two plain C strings would be
    // compared by address.
    EXPECT_EQ(ReadFile(out), c.expected == std::string("3") ? threePages : fivePages) << c.name;
    std::set<std::string> left = FilesIn(dir.path());
    // These are the files that the test expects, the two logs of the background run among them.
    // erase() ignores a name that is missing, so what remains is something that a run left behind.
    for (const char* mine : {"first.txt", "second.txt", "second.log", "second.log.err", "out.pdf"})
      left.erase(mine);
    EXPECT_TRUE(left.empty()) << c.name << ": " << *left.begin();
  }
}

// Each option reaches the record as the module reads it.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  // "@" stands for the test's folder, and a line may end in "*". Lines that are not listed are not
  // checked, so a case names only the values it is about.
  std::vector<std::string> lines;  // "standin: ..." lines expected in the console
  // The extension matters: without --method or a configuration, the expected printing method is 1
  // for doc.txt and 2 for doc.odt.
  const char* input = "doc.txt";
};

class OptionMapping : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionMapping, ReachesTheRecord) {
  TempDir dir;
  // Both configurations are written for every case but take effect only when a case passes
  // --config. This one leaves out "printing-method" on purpose, since some cases check what
  // happens then; method.json holds nothing else.
  dir.Write("conf.json",
            R"({"page-width": 100, "page-height": 150, "printer-name": "From Config",
                "scale-option": 2, "scale-percentage": 80, "page-orientation": 1})");
  dir.Write("method.json", R"({"printing-method": 2})");
  dir.Write(GetParam().input, "dump;pdf;status:2;status:Done:1:1");
  // The paths are relative, and the run starts in the folder. That is what makes the absolute
  // paths expected in the record a real check. The case's own options follow the common ones.
  std::vector<std::string> args = {GetParam().input, "-o", "out.pdf", "--json"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ChildResult r = Convert(args, dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const rapidjson::Document d = ParseJson(r.out);
  ASSERT_TRUE(d.IsObject());
  std::vector<std::string> console;
  for (const auto& line : d["results"][0]["console"].GetArray())
    console.emplace_back(line.GetString());
  for (std::string line : GetParam().lines) {
    for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@'))
      line.replace(at, 1, dir.path());
    // A line ending in '*' stands for every line that begins with the rest.
    const bool prefix = line.ends_with('*');
    // The star is a mark for this test and not part of the line. It is needed for the temporary
    // output, whose name ends in a part that differs from run to run.
    if (prefix)
      line.pop_back();
    // Without a star the whole line has to be equal. A substring search would accept
    // "page-width-mmby10=2100" where "page-width-mmby10=210" was expected.
    const bool found = std::any_of(console.begin(), console.end(), [&](const std::string& l) {
      return prefix ? l.starts_with(line) : l == line;
    });
    EXPECT_TRUE(found) << "missing: " << line;
  }
}

// The record holds lengths in tenths of a millimetre, rounded to the nearest. 8.5 in is 215.9 mm,
// so 2159, and 612 pt is 612 / 72 = 8.5 in, the same. 210.25 mm is 2102.5 and becomes 2103, while
// 297.04 mm is 2970.4 and becomes 2970; 4.125 in is 1047.75 and becomes 1048. In the cases that
// mix both, an option replaces the configuration's value and the values that no option touches
// stay.
INSTANTIATE_TEST_SUITE_P(
    Convert, OptionMapping,
    ::testing::Values(
        OptionCase{"RelativePathsBecomeAbsolute",
                   {},
                   {"standin: input-file=@/doc.txt", "standin: output-file=@/.out.pdf.*",
                    "standin: printing-method=1", "standin: page-width-mmby10=0"}},
        OptionCase{"PaperA3",
                   {"--paper", "a3"},
                   {"standin: page-width-mmby10=2970", "standin: page-height-mmby10=4200"}},
        OptionCase{"PaperLegal",
                   {"--paper", "Legal"},
                   {"standin: page-width-mmby10=2159", "standin: page-height-mmby10=3556"}},
        OptionCase{"PaperInches",
                   {"--paper", "8.5x11in"},
                   {"standin: page-width-mmby10=2159", "standin: page-height-mmby10=2794"}},
        OptionCase{"PaperHundredthsRounded",
                   {"--paper", "210.25x297.04mm"},
                   {"standin: page-width-mmby10=2103", "standin: page-height-mmby10=2970"}},
        OptionCase{"PaperCentimetres",
                   {"--paper", "21x29.7cm"},
                   {"standin: page-width-mmby10=2100", "standin: page-height-mmby10=2970"}},
        OptionCase{"PaperPoints",
                   {"--paper", "612x792pt"},
                   {"standin: page-width-mmby10=2159", "standin: page-height-mmby10=2794"}},
        OptionCase{"PaperSelfDescribingName",
                   {"--paper", "iso_a5_148x210mm"},
                   {"standin: page-width-mmby10=1480", "standin: page-height-mmby10=2100"}},
        // The print system's media names, each kind: PWG, the older IPP names, PPD names.
        OptionCase{"PaperPwgName",
                   {"--paper", "na_number-10_4.125x9.5in"},
                   {"standin: page-width-mmby10=1048", "standin: page-height-mmby10=2413"}},
        OptionCase{"PaperLegacyName",
                   {"--paper", "iso-c6"},
                   {"standin: page-width-mmby10=1140", "standin: page-height-mmby10=1620"}},
        OptionCase{"PaperPpdNameAnyCase",
                   {"--paper", "a10"},
                   {"standin: page-width-mmby10=260", "standin: page-height-mmby10=370"}},
        OptionCase{"PaperEnvelope",
                   {"--paper", "EnvDL"},
                   {"standin: page-width-mmby10=1100", "standin: page-height-mmby10=2200"}},
        // B is ISO's B here, as B4 and B5 always were, not the JIS B of PPD names.
        OptionCase{"PaperIsoB3",
                   {"--paper", "B3"},
                   {"standin: page-width-mmby10=3530", "standin: page-height-mmby10=5000"}},
        OptionCase{"MarginsWithUnits",
                   {"--margins", "0.5in,1cm"},
                   {"standin: page-margin-horizontal-mmby10=127",
                    "standin: page-margin-vertical-mmby10=100"}},
        OptionCase{"Launch", {"--method", "launch"}, {"standin: printing-method=2"}},
        OptionCase{"OfficeDocumentByDefaultLaunch",
                   {},
                   {"standin: printing-method=2", "standin: input-file=@/doc.odt"},
                   "doc.odt"},
        OptionCase{"ConfigMethodKept", {"--config", "method.json"}, {"standin: printing-method=2"}},
        // A configuration that names no method keeps the record's own default, as the module
        // reading the same file does, whatever the input's type.
        OptionCase{"ConfigWithoutMethodKeepsTheRecordsDefault",
                   {"--config", "conf.json"},
                   {"standin: printing-method=2"}},
        OptionCase{"MethodAutoOverridesTheConfig",
                   {"--config", "conf.json", "--method", "auto"},
                   {"standin: printing-method=1"}},
        OptionCase{"PaperA4",
                   {"--paper", "A4"},
                   {"standin: page-width-mmby10=2100", "standin: page-height-mmby10=2970"}},
        OptionCase{"PaperLetter",
                   {"--paper", "letter"},
                   {"standin: page-width-mmby10=2159", "standin: page-height-mmby10=2794"}},
        OptionCase{"PaperMillimetres",
                   {"--paper", "148x210mm"},
                   {"standin: page-width-mmby10=1480", "standin: page-height-mmby10=2100"}},
        OptionCase{"Landscape", {"--orientation", "landscape"}, {"standin: page-orientation=2"}},
        OptionCase{"Portrait", {"--orientation", "portrait"}, {"standin: page-orientation=1"}},
        OptionCase{"MarginsPair",
                   {"--margins", "5,12.5"},
                   {"standin: page-margin-horizontal-mmby10=50",
                    "standin: page-margin-vertical-mmby10=125"}},
        OptionCase{"MarginsOne",
                   {"--margins", "7"},
                   {"standin: page-margin-horizontal-mmby10=70",
                    "standin: page-margin-vertical-mmby10=70"}},
        OptionCase{"Fit", {"--fit"}, {"standin: scale-option=1"}},
        OptionCase{"Scale",
                   {"--scale", "65"},
                   {"standin: scale-option=2", "standin: scale-percentage=65"}},
        OptionCase{
            "Grid",
            {"--grid", "2x3"},
            {"standin: scale-option=3", "standin: scale-rows=2", "standin: scale-columns=3"}},
        OptionCase{"Methods", {"--method", "batch"}, {"standin: printing-method=1"}},
        OptionCase{"Printer", {"--printer", "My PDF"}, {"standin: printer-name=My PDF"}},
        OptionCase{"ConfigFile",
                   {"--config", "conf.json"},
                   {"standin: page-width-mmby10=1000", "standin: page-height-mmby10=1500",
                    "standin: printer-name=From Config", "standin: scale-option=2",
                    "standin: scale-percentage=80", "standin: page-orientation=1"}},
        OptionCase{"OptionsOverrideTheConfig",
                   {"--config", "conf.json", "--paper", "A4", "--grid", "2x2", "--printer", "P"},
                   {"standin: page-width-mmby10=2100", "standin: printer-name=P",
                    "standin: scale-option=3", "standin: page-orientation=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// When standard error is not a terminal: one line per document when it ends, however many
// statuses and pages came before; standard output stays empty.
TEST(Convert, PlainProgressLines) {
  TempDir dir;
  // The pauses spread the first status, the page count and the end over time, so a tool that
  // printed a line for each change would have the chance to do so.
  const std::string in =
      dir.Write("doc.txt", "status:2;sleep:100;pages:4:3;sleep:100;pdf;status:Done:4:3");
  const ChildResult r = Convert({in, "-o", dir.path() + "/doc.pdf"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Compared as a whole and not searched, since the point is that nothing else is printed. Job 4
  // and 3 pages are the numbers from the script.
  EXPECT_EQ(r.err, "doc.txt: converted: 3 pages printed (job 4) -> " + dir.path() + "/doc.pdf\n");
}

// The usual conventions: where the PDF goes, standard input and output, how much is said.
struct ConventionCase {
  const char* name;
  std::vector<std::string> args;       // "@" stands for the test's folder, which is the cwd too
  // Null means that the tool is started directly. Otherwise a shell connects the script to its
  // standard input.
  const char* stdinScript;             // the stand-in's script, piped in, when not null
  std::vector<std::string> made;       // PDFs that must exist afterwards
  bool pdfOnStdout;                    // standard output holds the PDF (else nothing)
  // Each is searched together with a newline, so it has to reach the end of its line; its
  // beginning is not tied to the start of one.
  std::vector<std::string> errLines;   // lines standard error must hold
  std::vector<std::string> errAbsent;  // texts it must not hold
};

class Conventions : public ::testing::TestWithParam<ConventionCase> {};

// Checks one run for each case from three sides: the files that must exist, what is on standard
// output, and what standard error says or must not say.
TEST_P(Conventions, WhereThePdfGoesAndWhatIsSaid) {
  TempDir dir;
  const ConventionCase& c = GetParam();
  const auto fill = [&dir](std::string text) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
      text.replace(at, 1, dir.path());
    return text;
  };
  dir.Write("doc.txt", "");
  dir.Write("warn.txt",
            "say:Quillet Warning: Could not find associated application on the system to print "
            "this type of file '.txt';pdf;status:2;status:Done:1:1");
  ::mkdir((dir.path() + "/out").c_str(), 0755);
  std::vector<std::string> args = {"--module=" + StandinPath()};
  for (const std::string& a : c.args)
    args.push_back(fill(a));
  quillet_test::ChildOptions options = quillet_test::WithEnvironment({NoPrintServer()});
  options.workingDirectory = dir.path();
  ChildResult r;
  // In the shell command the tool's path is $0 and its arguments are "$@", so they need no
  // quoting. `exec` replaces the shell by the tool, and the exit status is thus the tool's own.
  if (c.stdinScript != nullptr) {
    const std::string script = dir.Write("script", c.stdinScript);
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" < '" + script + "'",
                                          ConvertPath()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    r = RunChild("/bin/sh", shellArgs, options);
  } else {
    r = RunChild(ConvertPath(), args, options);
  }
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  for (const std::string& pdf : c.made)
    EXPECT_TRUE(ReadFile(fill(pdf)).starts_with("%PDF-")) << pdf << "\n" << r.err;
  // Without a PDF expected, standard output need not be empty: the case with --json has its result
  // there. Only the start of a PDF is ruled out.
  if (c.pdfOnStdout)
    EXPECT_TRUE(r.out.starts_with("%PDF-")) << r.out;
  else
    EXPECT_EQ(r.out.find("%PDF-"), std::string::npos);
  for (const std::string& line : c.errLines)
    EXPECT_NE(r.err.find(fill(line) + "\n"), std::string::npos) << line << "\n" << r.err;
  for (const std::string& text : c.errAbsent)
    EXPECT_EQ(r.err.find(fill(text)), std::string::npos) << text << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Convert, Conventions,
    ::testing::Values(
        ConventionCase{"DefaultOutputBesideInput",
                       {"doc.txt"},
                       nullptr,
                       {"@/doc.pdf"},
                       false,
                       {"doc.txt: converted: 1 page printed (job 1) -> @/doc.pdf"},
                       {}},
        ConventionCase{"OutputFolderWithSlash",
                       {"doc.txt", "-o", "out/"},
                       nullptr,
                       {"@/out/doc.pdf"},
                       false,
                       {},
                       {}},
        ConventionCase{"PdfToStdout",
                       {"doc.txt", "-o", "-"},
                       nullptr,
                       {},
                       true,
                       {"doc.txt: converted: 1 page printed (job 1) -> standard output"},
                       {}},
        ConventionCase{"StdinToFile",
                       {"-", "-o", "from-stdin.pdf"},
                       "pdf;status:2;status:Done:7:1",
                       {"@/from-stdin.pdf"},
                       false,
                       {"(standard input): converted: 1 page printed (job 7) -> "
                        "@/from-stdin.pdf"},
                       {}},
        ConventionCase{
            "StdinToStdout", {"-", "-o", "-"}, "pdf;status:2;status:Done:7:1", {}, true, {}, {}},
        // Standard output is not a terminal here: the PDF goes there without -o.
        ConventionCase{"StdinWithoutOutputToStdout",
                       {"-"},
                       "pdf;status:2;status:Done:7:1",
                       {},
                       true,
                       {"(standard input): converted: 1 page printed (job 7) -> standard output"},
                       {}},
        ConventionCase{"QuietSaysNothing",
                       {"doc.txt", "-q"},
                       nullptr,
                       {"@/doc.pdf"},
                       false,
                       {},
                       {"converted", "done"}},
        ConventionCase{"VerboseShowsTheConsole",
                       {"doc.txt", "-v"},
                       nullptr,
                       {"@/doc.pdf"},
                       false,
                       {"doc.txt: module: Quillet Status: Done, JobID: 1, Pages printed: 1"},
                       {}},
        ConventionCase{"WarningsShownWhenQuiet",
                       {"warn.txt", "-q"},
                       nullptr,
                       {"@/warn.pdf"},
                       false,
                       {"warn.txt: Quillet Warning: Could not find associated application on "
                        "the system to print this type of file '.txt'"},
                       {"converted"}},
        ConventionCase{"WarningsShownWithJson",
                       {"warn.txt", "--json", "-o", "w.pdf"},
                       nullptr,
                       {"@/w.pdf"},
                       false,
                       {"warn.txt: Quillet Warning: Could not find associated application on "
                        "the system to print this type of file '.txt'"},
                       {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The module's advice on what to install is shown without -v, its other Info lines are not.
TEST(Convert, InstallAdviceIsShownWithoutVerbose) {
  TempDir dir;
  // The stand-in's script cannot say the module's ';' in the line.
  const std::string advice =
      "Quillet Info: LibreOffice prints '.odt' files, install it with the Debian package "
      "libreoffice-writer-nogui (apt-get install libreoffice-writer-nogui)";
  // The module says two Info lines and fails. One is ordinary and one is advice, so the same run
  // shows that the tool tells them apart and does not simply print or hide all of them.
  const std::string in =
      dir.Write("doc.txt", "say:Quillet Info: Printing to PDF Printer;say:" + advice + ";exit:-1");
  const ChildResult r = Convert({in, "-o", dir.path() + "/doc.pdf"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("doc.txt: " + advice + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Printing to PDF Printer"), std::string::npos) << r.err;
}

// The spooled standard input and the PDF on its way to standard output live in a private
// folder that is gone after the run.
TEST(Convert, StandardInputAndOutputLeaveNothingBehind) {
  // Two folders, so that the test's own script is not in the way: `tmp` is given to the tool as
  // TMPDIR and starts empty, and whatever is in it at the end comes from the run.
  TempDir dir;
  TempDir tmp;
  const std::string script = dir.Write("script", "dump;pdf;status:2;status:Done:1:1");
  quillet_test::ChildOptions options =
      quillet_test::WithEnvironment({NoPrintServer(), "TMPDIR=" + tmp.path()});
  const ChildResult r = RunChild("/bin/sh",
                                 {"-c", "exec \"$0\" \"$@\" < '" + script + "'", ConvertPath(),
                                  "--module=" + StandinPath(), "-", "-o", "-", "-v"},
                                 options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("%PDF-"));
  // Spooled with the extension its content shows, and so printed by the printer itself.
  EXPECT_NE(r.err.find("module: standin: printing-method=1"), std::string::npos) << r.err;
  // Shows that the spooled input really lay under `tmp` during the run. Without this, finding the
  // folder empty below would also be true for a tool that spooled somewhere else. The -v option is
  // what brings the record's lines to standard error.
  EXPECT_NE(r.err.find("module: standin: input-file=" + tmp.path() + "/quillet-convert-"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(FilesIn(tmp.path()).empty()) << *FilesIn(tmp.path()).begin();
}

// --timeout ends a conversion that runs too long, as a cancellation does: exit status 1.
TEST(Convert, TimeoutCancelsTheModule) {
  TempDir dir;
  // The script reports a first status and then waits, so it is the limit of 0.3 s that has to end
  // the run.
  const std::string in = dir.Write("doc.txt", "status:2;wait");
  const auto start = std::chrono::steady_clock::now();
  const ChildResult r = Convert({in, "--timeout", "0.3", "--json"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  // The bound is far above the 0.3 s asked for, to allow for a slow machine, yet it still fails if
  // the module is waited for instead of stopped.
  EXPECT_LT(took, std::chrono::seconds(10));
  const rapidjson::Document d = ParseJson(r.out);
  ASSERT_TRUE(d.IsObject());
  EXPECT_STREQ(d["results"][0]["outcome"].GetString(), "cancelled");
  EXPECT_NE(std::string(d["results"][0]["message"].GetString()).find("timed out after 0.3 s"),
            std::string::npos);
  // The reason is given in the JSON message and on standard error as well, although --json is on.
  EXPECT_NE(r.err.find("timed out after 0.3 s"), std::string::npos) << r.err;
  // No -o was given, so doc.pdf beside the input is where a PDF would have gone.
  EXPECT_NE(::access((dir.path() + "/doc.pdf").c_str(), F_OK), 0);
}

// A signal to the tool cancels its conversions: the module is stopped and the status is 128 + the
// signal. (A shell starts its background jobs with SIGINT ignored, so the cases are the other two
// signals.)
TEST(Convert, ASignalCancelsTheRun) {
  for (const auto& [name, number] : {std::pair{"TERM", SIGTERM}, std::pair{"HUP", SIGHUP}}) {
    TempDir dir;
    // The module creates this file as its first step. The signal is sent only once it exists, so
    // it meets a running conversion and not a tool that is still starting.
    const std::string marker = dir.path() + "/started";
    const std::string in = dir.Write("doc.txt", "touch:" + marker + ";status:2;wait");
    // In the shell, $0 is the marker and "$@" is the tool with its arguments, started in the
    // background so that its process id is known from $!. The loop looks for the marker every 10
    // ms, and `wait` hands the tool's status on as the shell's own.
    const ChildResult r =
        RunChild("/bin/sh",
                 {"-c",
                  "\"$@\" & tool=$!; while [ ! -e \"$0\" ]; do sleep 0.01; done; kill -" +
                      std::string(name) + " $tool; wait $tool",
                  marker, ConvertPath(), "--module=" + StandinPath(), in},
                 quillet_test::WithEnvironment({NoPrintServer()}));
    // 128 + 15 = 143 for TERM and 128 + 1 = 129 for HUP. The shell would report the same number
    // for a tool that the signal simply killed, so the "cancelled" line checked next is what shows
    // that the tool handled it.
    EXPECT_EQ(r.exitStatus, 128 + number) << name << ": " << r.err;
    EXPECT_NE(r.err.find("doc.txt: cancelled"), std::string::npos) << name << ": " << r.err;
    EXPECT_NE(::access((dir.path() + "/doc.pdf").c_str(), F_OK), 0) << name;
  }
}

// The module's own lines stay as they are; the tool's hint in plain words follows them. In the
// lines, "@" stands for the test's folder, which may hold an installer and its log.
struct HintCase {
  const char* name;
  const char* moduleLine;
  const char* hintPart;
  const char* linesBefore = "";  // the module's lines before it, each "say:...;"
  bool installer = false;        // an installer (and its log) beside a copy of the module
  const char* path = nullptr;    // PATH for the tool and the module, when not ours
};

// Each case gives the module's words and part of the hint they must lead to. The surroundings can
// change the hint: the same module line is explained differently when an installer lies beside the
// module.
class Hints : public ::testing::TestWithParam<HintCase> {};

TEST_P(Hints, FollowTheModulesLine) {
  TempDir dir;
  const auto inDir = [&dir](std::string text) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
      text.replace(at, 1, dir.path());
    return text;
  };
  const std::string moduleLine = inDir(GetParam().moduleLine);
  // The script says the lines that come before, if any, then the error line, and ends with -1, so
  // the run always fails and the hint has a failure to explain.
  const std::string in = dir.Write(
      "doc.txt", inDir(GetParam().linesBefore) + "say:Quillet Error: " + moduleLine + ";exit:-1");
  std::vector<std::string> args = {in};
  if (GetParam().installer) {
    std::ifstream standin(StandinPath(), std::ios::binary);
    dir.Write(
        "QuilletModule",
        std::string(std::istreambuf_iterator<char>(standin), std::istreambuf_iterator<char>()),
        0755);
    dir.Write("install", "#!/bin/sh\nexit 1\n", 0755);
    // The log ends with an empty line, and the hint is expected to quote "lpadmin: Forbidden": the
    // last line that has text, not simply the last one.
    dir.Write("install.log", "adding the queue\nlpadmin: Forbidden\n\n");
    args.push_back("--module=" + dir.path() + "/QuilletModule");
  }
  std::vector<std::string> environment;
  // PATH is replaced only when a case asks for it. NoElevationHelper points it to a folder that
  // does not exist, so that neither pkexec nor sudo can be found, whatever the machine has
  // installed.
  if (GetParam().path != nullptr)
    environment.push_back("PATH=" + inDir(GetParam().path));
  const ChildResult r = Convert(args, "", environment);
  EXPECT_EQ(r.exitStatus, 1);
  const std::string line = "doc.txt: Quillet Error: " + moduleLine + "\n";
  const std::size_t at = r.err.find(line);
  // Has to stop the test here: with npos the arithmetic below would cut out a meaningless piece of
  // the text.
  ASSERT_NE(at, std::string::npos) << r.err;
  // Cuts out just the line after the module's, because the hint must follow directly and not only
  // appear somewhere. If nothing follows, the result is empty and the next check fails.
  const std::string next =
      r.err.substr(at + line.size(), r.err.find('\n', at + line.size()) - (at + line.size()));
  EXPECT_TRUE(next.starts_with("doc.txt: hint: ")) << r.err;
  EXPECT_NE(next.find(inDir(GetParam().hintPart)), std::string::npos) << r.err;
}

// Error code 2 is ENOENT, which the hint turns into "No such file or directory". StartFailure and
// NoElevationHelper share this code; the difference is that in the second the installer exists, so
// the hint blames the missing helper. Likewise InstallerLog and InstallerRefused have the same
// module line, and only the one with a log beside the module can quote the reason.
INSTANTIATE_TEST_SUITE_P(
    Convert, Hints,
    ::testing::Values(
        HintCase{"InstallerLog", "Printer installer failed, see the file install.log.",
                 "install.log); the print server (/proc/quillet-test/cups.sock) did not "
                 "answer: is it running?"},
        // An installer that ran as root and failed: its last words, from its log.
        HintCase{"InstallerRefused", "Printer installer failed, see the file install.log.",
                 "the printer installer ran and refused: lpadmin: Forbidden (its log is "
                 "@/install.log)",
                 "", true},
        HintCase{"StartFailure", "ShellExecuteEx for '/opt/q/install' failed with error code 2",
                 "the printer installer '/opt/q/install' could not be started: No such file or "
                 "directory"},
        // The installer is there: what is missing is what runs it as root.
        HintCase{"NoElevationHelper", "ShellExecuteEx for '@/install' failed with error code 2",
                 "the printer installer '@/install' must run as root, and neither pkexec nor sudo "
                 "is on PATH",
                 "", true, "@/no-programs"},
        HintCase{"ElevationRefused", "Failed to start the printer installer '@/install'",
                 "the printer installer was not given root's rights: pkexec or sudo was refused",
                 "say:Quillet Info: User canceled elevation prompt.;", true},
        HintCase{"NotOurQueue", "Failed to initialize Zendrel.",
                 "this queue is not a Quillet PDF printer"}),
    [](const auto& info) { return std::string(info.param.name); });

// External and none print nothing themselves: no input, and the PDF of the job that another
// program prints goes where -o says.
TEST(Convert, ExternalNeedsNoInput) {
  TempDir dir;
  // The second value is the number that the record must hold for the method: 3 for external and 0
  // for none.
  for (const auto& [method, code] : {std::pair{"external", "3"}, std::pair{"none", "0"}}) {
    quillet_test::ChildOptions options = quillet_test::WithEnvironment(
        {NoPrintServer(), "QUILLET_STANDIN_SCRIPT=dump;pdf;status:2;status:Done:5:2"});
    const ChildResult r = RunChild(
        ConvertPath(),
        {"--module=" + StandinPath(), "--method", method, "-o", dir.path() + "/job.pdf", "-v"},
        options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("module: standin: printing-method=") + code + "\n"),
              std::string::npos)
        << r.err;
    // The newline right after "=" shows that the input path is empty; without it any path would
    // match.
    EXPECT_NE(r.err.find("module: standin: input-file=\n"), std::string::npos) << r.err;
    // Without a document to name, the line begins with "(printed job)". Job 5 and 2 pages come
    // from the script.
    EXPECT_NE(r.err.find("(printed job): converted: 2 pages printed (job 5) -> " + dir.path() +
                         "/job.pdf\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(Convert, HelpAndVersion) {
  // Run without a module or the usual environment: both options have to work on their own, with
  // status 0 and their text on standard output.
  const ChildResult help = RunChild(ConvertPath(), {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // Searched in the help as they are written here, so a changed wording or spacing in the help has
  // to be changed here too.
  for (const char* text :
       {"--paper", "--method", "--margins", "--grid", "--json", "--jobs", "--timeout", "--install",
        "-q,--quiet", "-v,--verbose", "waits for a job that another program prints",
        "--convert-hyperlinks", "--embed-standard-fonts", "--grayscale", "--pdfa", "--merge",
        "lp -d QUEUE file", "auto      the default: batch"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  // Options that changed nothing are gone.
  for (const char* gone : {"--in-memory", "--colors-to-grayscale"})
    EXPECT_EQ(help.out.find(gone), std::string::npos) << gone;
  const ChildResult version = RunChild(ConvertPath(), {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  // The whole output, newline included, so a new version number must be changed here as well.
  EXPECT_EQ(version.out, "quillet-convert 1.0.0.1\n");
}

// Several documents, each through its own module, at once; each result in input order.
TEST(ConvertJobs, SeveralDocumentsEachReported) {
  TempDir dir;
  ::mkdir((dir.path() + "/out").c_str(), 0755);
  std::vector<std::string> args = {"-j", "4", "-o", dir.path() + "/out", "--json"};
  // More documents than the 4 jobs, so that some have to wait for a free place and start while
  // others are still running.
  const int kDocs = 6;
  for (int i = 0; i < kDocs; ++i) {
    // Document 3 fails at once while the others take at least 50 ms, so the order in which they
    // end differs from the order given. Each of the others has its own numbers, such as job 102
    // and 3 pages for document 2, which shows up any result attached to the wrong document.
    const std::string script =
        i == 3
            ? "status:2;exit:-3"
            : "status:2;sleep:50;pages:" + std::to_string(100 + i) + ":" + std::to_string(i + 1) +
                  ";pdf;status:Done:" + std::to_string(100 + i) + ":" + std::to_string(i + 1);
    args.push_back(dir.Write("doc" + std::to_string(i) + ".txt", script));
  }
  std::set<std::string> leftInShm;
  // Several modules run at the same time and one of them dies early, so the shared memory is
  // checked as well, in a /dev/shm where only this run counts.
  const ChildResult r = ConvertWithOwnShm(args, leftInShm);
  EXPECT_EQ(r.exitStatus, 1) << "one document failed";
  const rapidjson::Document d = ParseJson(r.out);
  ASSERT_TRUE(d.IsObject());
  EXPECT_FALSE(d["ok"].GetBool());
  // Has to hold before the loop indexes the array. The failed document must have its entry too, or
  // every later index would be off by one.
  ASSERT_EQ(d["results"].Size(), static_cast<unsigned>(kDocs));
  for (int i = 0; i < kDocs; ++i) {
    const auto& o = d["results"][i];
    const std::string pdf = dir.path() + "/out/doc" + std::to_string(i) + ".pdf";
    EXPECT_EQ(o["input"].GetString(), dir.path() + "/doc" + std::to_string(i) + ".txt");
    EXPECT_EQ(o["output"].GetString(), pdf);
    if (i == 3) {
      EXPECT_FALSE(o["ok"].GetBool());
      EXPECT_EQ(o["exit-code"].GetInt(), -3);
      // One failure does not touch the others: this PDF must be missing, while those of the
      // remaining five are checked to be there.
      EXPECT_NE(::access(pdf.c_str(), F_OK), 0);
    } else {
      EXPECT_TRUE(o["ok"].GetBool()) << o["message"].GetString();
      EXPECT_EQ(o["job-id"].GetInt(), 100 + i);
      EXPECT_EQ(o["pages-printed"].GetInt(), i + 1);
      EXPECT_TRUE(ReadFile(pdf).starts_with("%PDF-"));
    }
  }
  EXPECT_TRUE(leftInShm.empty()) << *leftInShm.begin();
}

TEST(ConvertJobs, AllConvertedExitsZero) {
  TempDir dir;
  std::vector<std::string> args = {"-j", "3", "-o", dir.path()};
  for (int i = 0; i < 5; ++i)
    args.push_back(dir.Write("d" + std::to_string(i) + ".txt", ""));
  const ChildResult r = Convert(args);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (int i = 0; i < 5; ++i) {
    // Only the presence of each line is checked, not the order, because the documents are
    // converted at the same time and may end in any order.
    EXPECT_NE(r.err.find("d" + std::to_string(i) + ".txt: converted"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(dir.path() + "/d" + std::to_string(i) + ".pdf").starts_with("%PDF-"));
  }
}

}  // namespace
