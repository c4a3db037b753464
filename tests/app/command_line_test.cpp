#include "app/command_line.h"

#include <gtest/gtest.h>

#include "app/quillet_app.h"
#include "support/fake_ports.h"

namespace quillet_test {
namespace {

using quillet_core::ParseCommandLine;
using quillet_core::QuilletApp;

// Expected when the arguments are well formed but leave both the file and the id empty, as with
// `--Pause=1` alone.
constexpr std::string_view kBannerAndNotice =
    "QuilletModule 1.0.0.1.\n"
    "This module was not designed to run as a standalone application: its features are "
    "available via the Corvane SDK.\n";

// The two option fields hold what the app must contain after parsing, for rejected lists too.
// `output` is the complete console text, so an accepted case expects an empty string.
struct CommandLineCase {
  const char* what;
  std::vector<std::u16string> args;  // after the program's own path
  bool accepted;
  std::u16string configFile;
  std::u16string configId;
  std::string output;
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, StoresOptionsOrReportsTheOffendingArgument) {
  const CommandLineCase& c = GetParam();
  FakePorts fakes;
  QuilletApp app(fakes.ports);
  // The parser takes the full list with the program's path in front, so the "no arguments" case
  // still passes one element.
  std::vector<std::u16string> argv{u"/opt/quillet/QuilletModule"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());

  EXPECT_EQ(ParseCommandLine(app, argv), c.accepted);
  EXPECT_EQ(app.configFile, c.configFile);
  // Checked after a rejection as well: with `--config-id=x`, `--bad=1`, `--config-file=y` the id
  // stays "x" and the file stays empty, because parsing stops at the second argument.
  EXPECT_EQ(app.configId, c.configId);
  EXPECT_EQ(fakes.console.text, c.output);
}

// A `std::string`, so that the rows can append the quoted argument with `+`, which two literals
// would not allow.
const std::string kUnknown = "Quillet Error: Unknown paramater ";

// The rows pin down the syntax: two dashes, a name matched whole and without regard to case, then
// a value that starts after the first equals sign, so `--config-id=a=b` gives "a=b".
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    testing::Values(
        CommandLineCase{"no arguments", {}, false, u"", u"", std::string(kBannerAndNotice)},
        CommandLineCase{
            "config-file", {u"--config-file=/tmp/a.json"}, true, u"/tmp/a.json", u"", ""},
        CommandLineCase{"config-id", {u"--config-id=atMemMap_x"}, true, u"", u"atMemMap_x", ""},
        CommandLineCase{"empty config-file counts as not given",
                        {u"--config-file="},
                        false,
                        u"",
                        u"",
                        std::string(kBannerAndNotice)},
        CommandLineCase{"name in capitals, value keeps its case",
                        {u"--CONFIG-FILE=C:\\A.json"},
                        true,
                        u"C:\\A.json",
                        u"",
                        ""},
        CommandLineCase{"value holding '='", {u"--config-id=a=b"}, true, u"", u"a=b", ""},
        CommandLineCase{
            "pause with an empty value", {u"--pause=", u"--config-id=x"}, true, u"", u"x", ""},
        CommandLineCase{"pause alone names no source",
                        {u"--Pause=1"},
                        false,
                        u"",
                        u"",
                        std::string(kBannerAndNotice)},
        CommandLineCase{
            "both sources", {u"--config-id=x", u"--config-file=y"}, true, u"y", u"x", ""},
        CommandLineCase{"a later occurrence replaces an earlier one",
                        {u"--config-id=x", u"--config-id=z"},
                        true,
                        u"",
                        u"z",
                        ""},
        CommandLineCase{
            "single dash", {u"-config-id=x"}, false, u"", u"", kUnknown + "'-config-id=x'.\n"},
        CommandLineCase{
            "no dashes", {u"config-id=x"}, false, u"", u"", kUnknown + "'config-id=x'.\n"},
        CommandLineCase{
            "no equals sign", {u"--config-id"}, false, u"", u"", kUnknown + "'--config-id'.\n"},
        CommandLineCase{"empty name", {u"--=x"}, false, u"", u"", kUnknown + "'--=x'.\n"},
        CommandLineCase{"one character", {u"-"}, false, u"", u"", kUnknown + "'-'.\n"},
        CommandLineCase{"empty argument", {u""}, false, u"", u"", kUnknown + "''.\n"},
        CommandLineCase{
            "other name", {u"--config=x"}, false, u"", u"", kUnknown + "'--config=x'.\n"},
        CommandLineCase{"a prefix of a name is not the name",
                        {u"--config-i=x"},
                        false,
                        u"",
                        u"",
                        kUnknown + "'--config-i=x'.\n"},
        CommandLineCase{"stops at the first bad argument; earlier values stay",
                        {u"--config-id=x", u"--bad=1", u"--config-file=y"},
                        false,
                        u"",
                        u"x",
                        kUnknown + "'--bad=1'.\n"},
        CommandLineCase{"non-ASCII text is quoted as UTF-8",
                        {u"--f\u00fc\u00df=\u20ac"},
                        false,
                        u"",
                        u"",
                        kUnknown + "'--f\xc3\xbc\xc3\x9f=\xe2\x82\xac'.\n"}),
    [](const testing::TestParamInfo<CommandLineCase>& info) {
      // GoogleTest accepts only letters, digits and underscores here, and names must be unique
      // within the suite. "no arguments" becomes "no_arguments"; two descriptions that differ only
      // in punctuation would collide.
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        // The cast matters because `isalnum` is undefined for negative values, which a plain
        // `char` can hold.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

}  // namespace
}  // namespace quillet_test
