// The machine's paper for a run that names none: libpaper's variable and paper file, then the
// locale; a paper given on the command line or in the configuration wins over both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_run.h"
#include "support/child_process.h"
#include "support/named_case.h"
#include "support/no_print_server.h"

namespace {

using quillet_host_test::ConvertPath;
using quillet_host_test::StandinPath;
using quillet_test::ChildResult;
using quillet_test::PrintTo;
using quillet_test::RunChild;
using quillet_test::TempDir;

// A locale with a paper of its own (en_US: Letter, as whole millimetres 216 x 279), compiled into
// a folder of the test's for LOCPATH; empty when this machine cannot compile one.
std::string CompiledLocale(const TempDir& dir) {
  const std::string folder = dir.path() + "/locales";
  const ChildResult made =
      RunChild("/bin/sh",
               {"-c", "mkdir -p \"$0\" && localedef -i en_US -f UTF-8 \"$0/en_US.UTF-8\"", folder});
  return made.exitStatus == 0 ? folder : "";
}

struct PaperCase {
  const char* name;
  const char* paperFile;          // what the paper file says; null: no paper file
  std::vector<std::string> env;   // more of the environment; "@" is the test's folder
  std::vector<std::string> args;  // more arguments
  const char* width;              // the record's page width and height
  const char* height;
  bool needsLocale = false;  // the case uses the compiled en_US locale
};

class SystemPaper : public ::testing::TestWithParam<PaperCase> {};

TEST_P(SystemPaper, ReachesTheRecord) {
  const PaperCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> env = quillet_host_test::NoSystemPaper();
  env.push_back(quillet_test::NoPrintServer());
  if (c.paperFile != nullptr)
    env.push_back("PAPERCONF=" + dir.Write("papersize", c.paperFile));
  if (c.needsLocale) {
    const std::string locales = CompiledLocale(dir);
    if (locales.empty())
      GTEST_SKIP() << "localedef cannot compile en_US here";
    env.push_back("LOCPATH=" + locales);
  }
  for (std::string e : c.env) {
    for (std::size_t at = e.find('@'); at != std::string::npos; at = e.find('@'))
      e.replace(at, 1, dir.path());
    env.push_back(e);
  }
  dir.Write("conf.json", R"({"page-width": 100, "page-height": 150})");
  const std::string in = dir.Write("doc.txt", "dump;pdf;status:2;status:Done:1:1");
  std::vector<std::string> args = {"--module=" + StandinPath(), in, "-o", dir.path() + "/o.pdf",
                                   "-v"};
  for (std::string a : c.args) {
    for (std::size_t at = a.find('@'); at != std::string::npos; at = a.find('@'))
      a.replace(at, 1, dir.path());
    args.push_back(a);
  }
  const ChildResult r = RunChild(ConvertPath(), args, quillet_test::WithEnvironment(env));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find(std::string("standin: page-width-mmby10=") + c.width + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(std::string("standin: page-height-mmby10=") + c.height + "\n"),
            std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Convert, SystemPaper,
    ::testing::Values(
        PaperCase{"NothingSaidLeavesItToThePrinter", nullptr, {}, {}, "0", "0"},
        PaperCase{"PaperFile", "a4\n", {}, {}, "2100", "2970"},
        PaperCase{
            "PaperFileWithAComment", "# the office's paper\nletter\n", {}, {}, "2159", "2794"},
        // A name only libpaper's own table knows.
        PaperCase{"PaperFileLibpaperName", "note\n", {}, {}, "2159", "2794"},
        PaperCase{"PaperFileUnknownName", "elephant\n", {}, {}, "0", "0"},
        PaperCase{"VariableOverTheFile", "a4\n", {"PAPERSIZE=a5"}, {}, "1480", "2100"},
        PaperCase{"OptionOverTheFile", "a4\n", {}, {"--paper", "Legal"}, "2159", "3556"},
        PaperCase{
            "ConfigurationOverTheFile", "a4\n", {}, {"--config", "@/conf.json"}, "1000", "1500"},
        // Without a paper file, the locale: its whole millimetres are Letter's exact size.
        PaperCase{"Locale", nullptr, {"LC_PAPER=en_US.UTF-8"}, {}, "2159", "2794", true},
        PaperCase{
            "LocaleFromLang", nullptr, {"LC_PAPER=", "LANG=en_US.UTF-8"}, {}, "2159", "2794", true},
        PaperCase{
            "PaperFileOverTheLocale", "a4\n", {"LC_PAPER=en_US.UTF-8"}, {}, "2100", "2970", true},
        PaperCase{"LocaleNotInstalled", nullptr, {"LC_PAPER=xx_YY.UTF-8"}, {}, "0", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Verbose runs say where the paper came from.
TEST(SystemPaperNote, VerboseSaysWhere) {
  TempDir dir;
  std::vector<std::string> env = quillet_host_test::NoSystemPaper();
  env.push_back(quillet_test::NoPrintServer());
  const std::string file = dir.Write("papersize", "a4\n");
  env.push_back("PAPERCONF=" + file);
  const std::string in = dir.Write("doc.txt", "pdf;status:2;status:Done:1:1");
  const ChildResult r =
      RunChild(ConvertPath(), {"--module=" + StandinPath(), in, "-o", dir.path() + "/o.pdf", "-v"},
               quillet_test::WithEnvironment(env));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("doc.txt: paper a4 from " + file + "\n"), std::string::npos) << r.err;
}

}  // namespace
