// The office suite's helpers: which contents fit a type, file URLs, finding the suite with the
// part a type needs on a PATH of the test's own, and conversions run by programs of the test's
// own that stand in for the suite (the real one is run by the end-to-end conversions).
#include "common/posix/office_suite.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scoped_env.h"

namespace quillet_test {
namespace {

using namespace std::chrono_literals;
using quillet_common::posix::ConvertToPdf;
using quillet_common::posix::FileUrl;
using quillet_common::posix::FindOfficeProgram;
using quillet_common::posix::OfficeComponent;
using quillet_common::posix::OfficeContentFits;
using quillet_common::posix::OfficeTypeByExtension;
using quillet_common::posix::OfficeTypeByMimeType;

struct ContentCase {
  const char* extension;
  std::string head;
  bool fits;
};

TEST(OfficeSuiteTest, OnlyContentThatCanBeOfTheTypeFits) {
  // The lengths are given because the literals hold zero bytes: without the 6, the string would
  // end after 5 bytes.
  const std::string zip("PK\x03\x04\x14\x00", 6);
  const std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00", 9);
  // The same bytes can fit one type and not another. Types kept in a container refuse plain text,
  // nothing at all and arbitrary binary data, while doc also takes RTF text. In html a zero byte
  // is refused unless a UTF-16 mark at the start explains it.
  const ContentCase cases[] = {
      {"docx", zip, true},
      {"odt", zip, true},
      {"doc", compound, true},
      {"docx", compound, true},  // a renamed old document: the suite reads it by its content
      {"doc", "{\\rtf1\\ansi hello}", true},
      {"xlsx", "Region,Sales\n", false},
      {"docx", std::string(64, '\x07') + std::string(1, '\0'), false},
      {"odt", "", false},
      {"html", "<!DOCTYPE html><p>x</p>", true},
      {"html", std::string("\xFF\xFE<\0h\0", 6), true},  // UTF-16 with its mark
      {"html", std::string("<p>\0</p>", 8), false},
      {"rtf", "{\\rtf1 x}", true},
  };
  for (const ContentCase& c : cases) {
    const auto* type = OfficeTypeByExtension(c.extension);
    ASSERT_NE(type, nullptr) << c.extension;
    EXPECT_EQ(OfficeContentFits(*type, c.head), c.fits) << c.extension << " " << c.head;
  }
}

TEST(OfficeSuiteTest, TypesAreKnownByExtensionAndMimeTypeInAnyCase) {
  ASSERT_NE(OfficeTypeByExtension("DOCX"), nullptr);
  EXPECT_EQ(OfficeTypeByExtension("DOCX")->component, OfficeComponent::Writer);
  EXPECT_EQ(OfficeTypeByExtension("xls")->component, OfficeComponent::Calc);
  EXPECT_EQ(OfficeTypeByExtension("pptx")->component, OfficeComponent::Impress);
  // This compares pointers: both lookups have to lead to the same entry, not just to equal ones.
  EXPECT_EQ(OfficeTypeByMimeType("Text/HTML"), OfficeTypeByExtension("html"));
  EXPECT_EQ(OfficeTypeByExtension("txt"), nullptr);
  EXPECT_EQ(OfficeTypeByExtension(""), nullptr);
  EXPECT_EQ(OfficeTypeByMimeType("application/pdf"), nullptr);
}

struct PageRuleCase {
  const char* what;
  std::string html;
  std::string expected;  // with B for the base and R for the rule; "" for no copy
};

// The base comes before anything with an address, the page rule after the document's own styles
// (which it overrides), whatever parts of the document are left out.
TEST(OfficeSuiteTest, ThePageRuleGoesAfterTheDocumentsStylesAndTheBaseBeforeThem) {
  const std::vector<PageRuleCase> cases = {
      {"a whole document", "<html><HEAD><style>p{}</style></head><body>x</body></html>",
       "<html><HEAD>B<style>p{}</style>R</head><body>x</body></html>"},
      {"no head", "<html><body>x</body></html>", "<html>BR<body>x</body></html>"},
      {"a header element is no head", "<header>h</header><body>x", "B<header>h</header>R<body>x"},
      {"a fragment", "<p>x</p>", "BR<p>x</p>"},
      {"a byte-order mark stays first", "\xEF\xBB\xBF<p>x</p>",
       "\xEF\xBB\xBF"
       "BR<p>x</p>"},
      {"UTF-16 is not copied", "\xFF\xFE<p>", ""},
  };
  const quillet_common::PageFormat page{420, 595, 10, 20, 30, 40};
  const std::string base = "<base href=\"file:///docs/\">";
  const std::string rule =
      "<style>@page { size: 420.000pt 595.000pt; margin: 30.000pt 20.000pt 40.000pt 10.000pt "
      "}</style>";
  for (const PageRuleCase& c : cases) {
    std::string expected;
    for (const char ch : c.expected)
      expected += ch == 'B' ? base : ch == 'R' ? rule : std::string(1, ch);
    EXPECT_EQ(quillet_common::posix::HtmlWithPageRule(c.html, page, "file:///docs/"), expected)
        << c.what;
  }
}

TEST(OfficeSuiteTest, FileUrlsEncodeEveryByteThatIsNotPlain) {
  EXPECT_EQ(FileUrl("/tmp/a-b_c.d~/x"), "file:///tmp/a-b_c.d~/x");
  // The é is two bytes in UTF-8 and becomes %C3%A9. The percent sign is encoded as well, so a name
  // that holds "%20" is not taken for one with a space.
  EXPECT_EQ(FileUrl("/it's 100%/#?:é"), "file:///it%27s%20100%25/%23%3F%3A%C3%A9");
}

// A PATH of the test's own, with a stand-in suite that `script` runs.
class FakeSuiteTest : public testing::Test {
 protected:
  FakeSuiteTest()
      : path_("PATH", bin_.path()),
        tmp_("TMPDIR", tmp_dir_.path()),
        cache_("XDG_CACHE_HOME", cache_dir_.path()) {}

  // The libraries are empty files, since it is enough for them to be there. PATH holds nothing but
  // this folder, so the scripts call programs such as /bin/mkdir by their full path and otherwise
  // use what the shell has built in.
  std::string Install(const std::string& name, const std::string& script,
                      std::initializer_list<const char*> libs = {"libswlo.so"}) {
    for (const char* lib : libs)
      bin_.Write(lib, "");
    return bin_.Write(name, "#!/bin/sh\n" + script, 0755);
  }
  // TMPDIR points to this folder, so temporary files that a conversion leaves behind show up here.
  bool TmpIsEmpty() const { return std::filesystem::is_empty(tmp_dir_.path()); }

  // The kept profile `n`, in the test's own cache folder.
  std::string KeptProfile(int n) const {
    return cache_dir_.path() + "/quillet/office-profiles/" + std::to_string(n);
  }

  TempDir bin_;
  TempDir tmp_dir_;
  TempDir docs_;
  TempDir cache_dir_;
  ScopedEnv path_;
  ScopedEnv tmp_;
  ScopedEnv cache_;
};

// A stand-in suite that writes the profile it was given ("-env:UserInstallation=file://...") to
// the file `log`, fails while the profile holds a file "broken", and otherwise leaves a file of
// its own in the profile and makes the PDF.
std::string ProfileNotingSuite(const std::string& log) {
  return "profile=${1#-env:UserInstallation=file://}\n"
         "echo \"$profile\" >> " +
         log +
         "\n"
         "[ -e \"$profile/broken\" ] && { echo 'Error: profile' >&2; exit 1; }\n"
         "/bin/mkdir -p \"$profile\" && : > \"$profile/made\"\n"
         "while [ \"$1\" != --outdir ]; do shift; done\n"
         "/bin/mkdir -p \"$2\" && printf '%%PDF-1.4\\n' > \"$2/doc.pdf\"\n";
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Conversions one after another run with the same kept profile, which stays for the next; the
// conversion's own folder still goes.
TEST_F(FakeSuiteTest, ConversionsKeepTheirProfileForTheNext) {
  const std::string log = docs_.path() + "/profiles";
  const std::string soffice = Install("soffice", ProfileNotingSuite(log));
  const std::string input = docs_.Write("doc.odt", "PK");
  for (int i = 0; i < 2; ++i) {
    const auto conversion =
        ConvertToPdf(soffice, *OfficeTypeByExtension("odt"), input, std::chrono::seconds(30));
    EXPECT_FALSE(conversion.pdfPath.empty()) << conversion.error;
  }
  EXPECT_EQ(Lines(log), (std::vector<std::string>{KeptProfile(1), KeptProfile(1)}));
  EXPECT_TRUE(std::filesystem::exists(KeptProfile(1) + "/made"));
  EXPECT_EQ(std::filesystem::status(KeptProfile(1)).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(TmpIsEmpty());
}

// A kept profile that the suite fails with is emptied, and the document is converted again with
// a profile of its own; the next conversion makes the kept one afresh.
TEST_F(FakeSuiteTest, ABrokenKeptProfileIsMadeAfreshAndTheDocumentStillConverts) {
  const std::string log = docs_.path() + "/profiles";
  const std::string soffice = Install("soffice", ProfileNotingSuite(log));
  const std::string input = docs_.Write("doc.odt", "PK");
  std::filesystem::create_directories(KeptProfile(1));
  std::ofstream(KeptProfile(1) + "/broken") << "x";
  {
    const auto conversion =
        ConvertToPdf(soffice, *OfficeTypeByExtension("odt"), input, std::chrono::seconds(30));
    EXPECT_FALSE(conversion.pdfPath.empty()) << conversion.error;
    const std::vector<std::string> profiles = Lines(log);
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0], KeptProfile(1));
    EXPECT_EQ(profiles[1], conversion.folder.path() + "/profile");
  }
  EXPECT_TRUE(std::filesystem::is_empty(KeptProfile(1)));
  EXPECT_FALSE(ConvertToPdf(soffice, *OfficeTypeByExtension("odt"), input, std::chrono::seconds(30))
                   .pdfPath.empty());
  EXPECT_TRUE(std::filesystem::exists(KeptProfile(1) + "/made"));
}

// A document that the suite cannot convert fails with what the suite said after both runs, and
// leaves nothing in the temporary folder.
TEST_F(FakeSuiteTest, ADocumentThatFailsWithAKeptProfileFailsOnceMoreAndSaysWhy) {
  const std::string log = docs_.path() + "/profiles";
  const std::string soffice =
      Install("soffice", "echo \"$1\" >> " + log + "\necho 'Error: no' >&2\nexit 1\n");
  {
    const auto conversion = ConvertToPdf(soffice, *OfficeTypeByExtension("odt"),
                                         docs_.Write("doc.odt", "PK"), std::chrono::seconds(30));
    EXPECT_EQ(conversion.pdfPath, "");
    EXPECT_NE(conversion.error.find("(it said: Error: no)"), std::string::npos) << conversion.error;
  }
  EXPECT_EQ(Lines(log).size(), 2u);
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(FakeSuiteTest, TheSuiteCountsOnlyWithThePartTheTypeNeeds) {
  EXPECT_EQ(FindOfficeProgram(OfficeComponent::Writer), "");
  // Only the library for Calc is installed, so the same program is found for one part and not for
  // the other.
  const std::string soffice = Install("soffice", "exit 0\n", {"libsclo.so"});
  EXPECT_EQ(FindOfficeProgram(OfficeComponent::Writer), "");
  EXPECT_EQ(FindOfficeProgram(OfficeComponent::Calc), soffice);
  // Through a link, the part is looked for beside the program the link leads to.
  TempDir links;
  std::filesystem::create_symlink(soffice, links.path() + "/libreoffice");
  // From here on PATH holds only the folder with the link, which has no library in it. The part is
  // found beside the real program, yet the path returned is that of the link.
  const ScopedEnv path("PATH", links.path());
  EXPECT_EQ(FindOfficeProgram(OfficeComponent::Calc), links.path() + "/libreoffice");
}

TEST_F(FakeSuiteTest, TheConversionsPdfIsInItsOwnFolderWhichGoesWithIt) {
  // The script skips to --outdir and takes the folder after it. Its mkdir fails if that folder is
  // already there, and then no PDF is written, so the conversion has to name a folder without
  // making it.
  const std::string soffice =
      Install("soffice",
              "while [ \"$1\" != --outdir ]; do shift; done\n"
              "/bin/mkdir \"$2\" && printf '%%PDF-1.4\\n' > \"$2/doc.pdf\"\n");
  const std::string input = docs_.Write("doc.odt", "PK");
  {
    const auto conversion =
        ConvertToPdf(soffice, *OfficeTypeByExtension("odt"), input, std::chrono::seconds(30));
    ASSERT_FALSE(conversion.pdfPath.empty()) << conversion.error;
    EXPECT_EQ(conversion.pdfPath, conversion.folder.path() + "/pdf/doc.pdf");
    EXPECT_EQ(std::filesystem::status(conversion.folder.path()).permissions(),
              std::filesystem::perms::owner_all);
  }
  // The conversion owns its folder, so the PDF can be used only while it lives; with the end of
  // the block above both are gone.
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(FakeSuiteTest, NoPdfIsAnErrorThatSaysWhatTheSuiteSaid) {
  // This script ends with exit code 0, so the error has to come from the missing PDF and not from
  // the exit code.
  const std::string soffice =
      Install("soffice", "echo 'Error: source file could not be loaded' >&2\n");
  const auto conversion = ConvertToPdf(soffice, *OfficeTypeByExtension("odt"),
                                       docs_.Write("doc.odt", "PK"), std::chrono::seconds(30));
  EXPECT_EQ(conversion.pdfPath, "");
  EXPECT_NE(conversion.error.find("made no PDF of it (it said: Error: source file could not be "
                                  "loaded)"),
            std::string::npos)
      << conversion.error;
}

// A suite that hangs is ended when the limit is up, with what it started.
TEST_F(FakeSuiteTest, AHangingSuiteIsEndedWithWhatItStarted) {
  const std::string pidFile = docs_.path() + "/pid";
  // The script starts a sleep, stores its pid and waits for it. Killing the shell alone would
  // leave the sleep running for its 60 seconds.
  const std::string soffice =
      Install("soffice", "/bin/sleep 60 & echo $! > " + pidFile + "\nwait\n");
  const auto conversion =
      ConvertToPdf(soffice, *OfficeTypeByExtension("odt"), docs_.Write("doc.odt", "PK"),
                   std::chrono::milliseconds(500));
  EXPECT_NE(conversion.error.find("did not finish"), std::string::npos) << conversion.error;
  std::ifstream in(pidFile);
  int pid = 0;
  ASSERT_TRUE(in >> pid);
  bool gone = false;
  // Looks up to 200 times, 10 ms apart, so for about 2 seconds. A killed process keeps its pid
  // until it is reaped, and here that is not up to the test, so a single look could come too
  // early.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the suite's child " << pid << " still runs";
}

}  // namespace
}  // namespace quillet_test
