// quillet-convert run for real, with the stand-in module: argument errors, the JSON result,
// several documents at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standin_run.h"
#include "support/child_process.h"

namespace {

using quillet_host_test::ConvertPath;
using quillet_host_test::StandinPath;
using quillet_test::ChildResult;
using quillet_test::RunChild;
using quillet_test::TempDir;

// The shared-memory objects of any run, by name.
std::set<std::string> ShmObjects() {
  std::set<std::string> names;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.starts_with("atMemMap"))
        names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

// Objects that appeared since `before` and stay: other tests' runs may come and go meanwhile.
std::set<std::string> LeftBehind(const std::set<std::string>& before) {
  std::set<std::string> left;
  for (int round = 0; round < 20; ++round) {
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ChildResult Convert(std::vector<std::string> args, const std::string& cwd = "") {
  bool moduleGiven = false;
  for (const std::string& a : args)
    moduleGiven = moduleGiven || a.starts_with("--module");
  if (!moduleGiven)
    args.insert(args.begin(), "--module=" + StandinPath());
  quillet_test::ChildOptions options;
  options.workingDirectory = cwd;
  return RunChild(ConvertPath(), args, options);
}

// Runs quillet-convert (with the stand-in module) with a /dev/shm of its own, a fresh tmpfs in a
// private mount namespace, so that `left` receives exactly the shared-memory objects this run
// left behind, whatever other tests do meanwhile. Without root or unshare it runs as Convert
// does and compares /dev/shm before and after instead.
ChildResult ConvertWithOwnShm(std::vector<std::string> args, std::set<std::string>& left) {
  left.clear();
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
  TempDir scratch;
  const std::string list = scratch.path() + "/left";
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
  ChildResult r = RunChild("/usr/bin/unshare", command);
  std::ifstream names(list);
  for (std::string name; std::getline(names, name);) {
    if (!name.empty())
      left.insert(name);
  }
  return r;
}

// Bad input: one line naming the problem, exit status 2, nothing started, nothing left behind.
struct BadInputCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  const char* linePart;
};

// Names the case in test output.
void PrintTo(const BadInputCase& c, std::ostream* os) {
  *os << c.name;
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, OneLineExit2NothingLeftBehind) {
  TempDir dir;
  const std::string marker = dir.path() + "/module-started";
  dir.Write("in.txt", "touch:" + marker + ";pdf;status:3:1:1");
  dir.Write("b.txt", "touch:" + marker + ";pdf;status:3:1:1");
  ::mkdir((dir.path() + "/locked").c_str(), 0555);
  const std::set<std::string> before = FilesIn(dir.path());
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    for (std::size_t at = a.find('@'); at != std::string::npos; at = a.find('@'))
      a.replace(at, 1, dir.path());
    args.push_back(a);
  }
  std::set<std::string> leftInShm;
  const ChildResult r = ConvertWithOwnShm(args, leftInShm);
  EXPECT_EQ(r.exitStatus, 2) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
  EXPECT_TRUE(r.err.starts_with("quillet-convert: ")) << r.err;
  std::string linePart = GetParam().linePart;
  for (std::size_t at = linePart.find('@'); at != std::string::npos; at = linePart.find('@'))
    linePart.replace(at, 1, dir.path());
  EXPECT_NE(r.err.find(linePart), std::string::npos) << r.err;
  EXPECT_EQ(FilesIn(dir.path()), before) << "something was left behind";
  EXPECT_TRUE(leftInShm.empty()) << *leftInShm.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Convert, BadInput,
    ::testing::Values(
        BadInputCase{"MissingInput",
                     {"@/nope.txt", "-o", "@/out.pdf"},
                     "the input file '@/nope.txt' does not exist"},
        BadInputCase{"InputIsAFolder", {"@/locked", "-o", "@/out.pdf"}, "is not a regular file"},
        // Permission bits do not stop root; /proc takes no new file from anyone.
        BadInputCase{"UnwritableFolder",
                     {"@/in.txt", "-o", "/proc/out.pdf"},
                     "cannot write to the output folder '/proc'"},
        BadInputCase{"MissingFolder",
                     {"@/in.txt", "-o", "@/none/out.pdf"},
                     "the output folder '@/none' does not exist"},
        BadInputCase{"UnknownOption", {"@/in.txt", "-o", "@/out.pdf", "--bogus"}, "--bogus"},
        BadInputCase{"BadPaper",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "A9000"},
                     "cannot read the page size 'A9000'"},
        BadInputCase{"PaperWithoutHeight",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "210x"},
                     "cannot read the page size '210x'"},
        BadInputCase{"NegativePaper",
                     {"@/in.txt", "-o", "@/out.pdf", "--paper", "-210x297mm"},
                     "cannot read the page size"},
        BadInputCase{"BadMargins",
                     {"@/in.txt", "-o", "@/out.pdf", "--margins", "5,x"},
                     "cannot read the margins '5,x'"},
        BadInputCase{"MarginTooLarge",
                     {"@/in.txt", "-o", "@/out.pdf", "--margins", "4000"},
                     "cannot read the margins"},
        BadInputCase{"BadGrid",
                     {"@/in.txt", "-o", "@/out.pdf", "--grid", "0x2"},
                     "cannot read the grid '0x2'"},
        BadInputCase{"BadMethod", {"@/in.txt", "-o", "@/out.pdf", "--method", "fax"}, "fax"},
        BadInputCase{
            "FitAndScale", {"@/in.txt", "-o", "@/out.pdf", "--fit", "--scale", "50"}, "excludes"},
        BadInputCase{"NoOutput", {"@/in.txt"}, "no output file given"},
        BadInputCase{"NoInput", {"-o", "@/out.pdf"}, "no input file given"},
        BadInputCase{"OutputIsInput", {"@/in.txt", "-o", "@/in.txt"}, "is the input file"},
        BadInputCase{"SeveralInputsToOneFile",
                     {"@/in.txt", "@/b.txt", "-o", "@/out.pdf"},
                     "the output folder '@/out.pdf' does not exist"},
        BadInputCase{"MissingConfig",
                     {"@/in.txt", "-o", "@/out.pdf", "--config", "@/c.json"},
                     "cannot read the configuration file '@/c.json'"},
        BadInputCase{"ConfigNotJson",
                     {"@/in.txt", "-o", "@/out.pdf", "--config", "@/in.txt"},
                     "is not a JSON object"},
        BadInputCase{"ModuleNotRunnable",
                     {"@/in.txt", "-o", "@/out.pdf", "--module", "@/b.txt"},
                     "is not a runnable file"},
        BadInputCase{"ZeroJobs", {"@/in.txt", "-o", "@/out.pdf", "-j", "0"}, "-j"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two inputs with the same name would overwrite each other's PDF.
TEST(Convert, SameNamedInputsAreRefused) {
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
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text;
  EXPECT_TRUE(d.IsObject()) << text;
  return d;
}

TEST(ConvertJson, OneObjectWithEveryMember) {
  TempDir dir;
  const std::string in = dir.Write("doc.txt", "status:2;pages:12:3;pdf;status:Done:12:3");
  const ChildResult r = Convert({in, "-o", dir.path() + "/doc.pdf", "--json"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const rapidjson::Document d = ParseJson(r.out);
  ASSERT_TRUE(d.IsObject());
  EXPECT_TRUE(d["ok"].GetBool());
  ASSERT_TRUE(d["results"].IsArray());
  ASSERT_EQ(d["results"].Size(), 1u);
  const auto& o = d["results"][0];
  EXPECT_STREQ(o["input"].GetString(), in.c_str());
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
  EXPECT_STREQ(o["console"][o["console"].Size() - 1].GetString(),
               "Quillet Status: Done, JobID: 12, Pages printed: 3");
  EXPECT_TRUE(o["errors"].IsArray());
  EXPECT_TRUE(ReadFile(dir.path() + "/doc.pdf").starts_with("%PDF-"));
}

TEST(ConvertJson, FailureCarriesTheSignedExitCode) {
  TempDir dir;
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
  EXPECT_EQ(o["exit-status"].GetInt(), 253);
  EXPECT_EQ(o["exit-code"].GetInt(), -3);
  EXPECT_NE(std::string(o["message"].GetString()).find("installer 'install'"), std::string::npos);
}

// A module that claims Done is not believed without a PDF; a file the run began is removed.
struct OutputCheckCase {
  const char* name;
  const char* script;
  const char* messagePart;
};

// Names the case in test output.
void PrintTo(const OutputCheckCase& c, std::ostream* os) {
  *os << c.name;
}

class OutputCheck : public ::testing::TestWithParam<OutputCheckCase> {};

TEST_P(OutputCheck, DoneWithoutAPdfFails) {
  TempDir dir;
  std::string script = GetParam().script;
  if (const std::size_t at = script.find("@OUT@"); at != std::string::npos)
    script.replace(at, 5, dir.path() + "/doc.pdf");
  const std::string in = dir.Write("doc.txt", script);
  const ChildResult r = Convert({in, "-o", dir.path() + "/doc.pdf"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(GetParam().messagePart), std::string::npos) << r.err;
  EXPECT_NE(::access((dir.path() + "/doc.pdf").c_str(), F_OK), 0) << "a broken output was kept";
}

INSTANTIATE_TEST_SUITE_P(
    Convert, OutputCheck,
    ::testing::Values(
        OutputCheckCase{"NoFile", "status:2;status:Done:1:1", "no PDF was written"},
        OutputCheckCase{"NotAPdf", "touch:@OUT@;status:2;status:Done:1:1", "is not a PDF"},
        OutputCheckCase{"FailedAfterStarting", "pdf;status:2;segv", "killed by SIGSEGV"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stale PDF from an earlier run does not make a run that wrote nothing a success.
TEST(Convert, StalePdfIsNotAResult) {
  TempDir dir;
  const std::string out = dir.Write("doc.pdf", "%PDF-1.4 old\n");
  const std::string in = dir.Write("doc.txt", "status:2;status:Done:1:1");
  const ChildResult r = Convert({in, "-o", out});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(ReadFile(out), "%PDF-1.4 old\n") << "an earlier file is left as it was";
}

// Each option reaches the record as the module reads it.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> lines;  // "standin: ..." lines expected in the console
};

// Names the case in test output.
void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << c.name;
}

class OptionMapping : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionMapping, ReachesTheRecord) {
  TempDir dir;
  dir.Write("conf.json",
            R"({"page-width": 100, "page-height": 150, "printer-name": "From Config",
                "scale-option": 2, "scale-percentage": 80, "page-orientation": 1})");
  const std::string in = dir.Write("doc.txt", "dump;pdf;status:2;status:Done:1:1");
  std::vector<std::string> args = {"doc.txt", "-o", "out.pdf", "--json"};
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
    EXPECT_TRUE(quillet_host_test::HasLine(console, line)) << "missing: " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Convert, OptionMapping,
    ::testing::Values(
        OptionCase{"RelativePathsBecomeAbsolute",
                   {},
                   {"standin: input-file=@/doc.txt", "standin: output-file=@/out.pdf",
                    "standin: printing-method=2", "standin: page-width-mmby10=0"}},
        OptionCase{"PaperA4",
                   {"--paper", "A4"},
                   {"standin: page-width-mmby10=2100", "standin: page-height-mmby10=2970"}},
        OptionCase{"PaperLetter",
                   {"--paper", "letter"},
                   {"standin: page-width-mmby10=2159", "standin: page-height-mmby10=2794"}},
        OptionCase{"PaperMillimetres",
                   {"--paper", "148x210mm"},
                   {"standin: page-width-mmby10=1480", "standin: page-height-mmby10=2100"}},
        OptionCase{"PaperWithoutSuffix",
                   {"--paper", "215.9x279.4"},
                   {"standin: page-width-mmby10=2159", "standin: page-height-mmby10=2794"}},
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
        OptionCase{"External", {"--method", "external"}, {"standin: printing-method=3"}},
        OptionCase{"Printer", {"--printer", "My PDF"}, {"standin: printer-name=My PDF"}},
        OptionCase{"Flags",
                   {"--embed-standard-fonts", "--convert-hyperlinks", "--colors-to-grayscale"},
                   {"standin: embed-standard-fonts=1", "standin: convert-hyperlinks=1",
                    "standin: colors-to-grayscale=1"}},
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

TEST(Convert, InMemoryNeedsNoOutputFile) {
  TempDir dir;
  const std::string in = dir.Write("doc.txt", "dump;status:2;pages:3:2;exit:0");
  const ChildResult r = Convert({in, "--in-memory", "--json"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("standin: get-output-pdf-inmemory=1"), std::string::npos);
  EXPECT_NE(r.out.find("\"output\":null"), std::string::npos) << r.out;
}

// Plain lines when stdout is not a terminal: the statuses and the result.
TEST(Convert, PlainProgressLines) {
  TempDir dir;
  const std::string in =
      dir.Write("doc.txt", "status:2;sleep:100;pages:4:1;sleep:100;pdf;status:Done:4:1");
  const ChildResult r = Convert({in, "-o", dir.path() + "/doc.pdf"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_NE(
      r.out.find("doc.txt: converted: 1 page printed (job 4) -> " + dir.path() + "/doc.pdf\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("doc.txt: Done\n"), std::string::npos) << r.out;
}

TEST(Convert, HelpAndVersion) {
  const ChildResult help = RunChild(ConvertPath(), {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  for (const char* option : {"--paper", "--method", "--margins", "--grid", "--json", "--jobs"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  const ChildResult version = RunChild(ConvertPath(), {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "quillet-convert 1.0.0.1\n");
}

// Several documents, each through its own module, at once; each result in input order.
TEST(ConvertJobs, SeveralDocumentsEachReported) {
  TempDir dir;
  ::mkdir((dir.path() + "/out").c_str(), 0755);
  std::vector<std::string> args = {"-j", "4", "-o", dir.path() + "/out", "--json"};
  const int kDocs = 6;
  for (int i = 0; i < kDocs; ++i) {
    const std::string script =
        i == 3
            ? "status:2;exit:-3"
            : "status:2;sleep:50;pages:" + std::to_string(100 + i) + ":" + std::to_string(i + 1) +
                  ";pdf;status:Done:" + std::to_string(100 + i) + ":" + std::to_string(i + 1);
    args.push_back(dir.Write("doc" + std::to_string(i) + ".txt", script));
  }
  std::set<std::string> leftInShm;
  const ChildResult r = ConvertWithOwnShm(args, leftInShm);
  EXPECT_EQ(r.exitStatus, 1) << "one document failed";
  const rapidjson::Document d = ParseJson(r.out);
  ASSERT_TRUE(d.IsObject());
  EXPECT_FALSE(d["ok"].GetBool());
  ASSERT_EQ(d["results"].Size(), static_cast<unsigned>(kDocs));
  for (int i = 0; i < kDocs; ++i) {
    const auto& o = d["results"][i];
    const std::string pdf = dir.path() + "/out/doc" + std::to_string(i) + ".pdf";
    EXPECT_EQ(o["input"].GetString(), dir.path() + "/doc" + std::to_string(i) + ".txt");
    EXPECT_EQ(o["output"].GetString(), pdf);
    if (i == 3) {
      EXPECT_FALSE(o["ok"].GetBool());
      EXPECT_EQ(o["exit-code"].GetInt(), -3);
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
    EXPECT_NE(r.out.find("d" + std::to_string(i) + ".txt: converted"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFile(dir.path() + "/d" + std::to_string(i) + ".pdf").starts_with("%PDF-"));
  }
}

}  // namespace
