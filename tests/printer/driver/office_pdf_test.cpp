// Conversions to PDF run by programs of the test's own that stand in for the office suite (the
// real one is run by the end-to-end conversions): the kept profiles, the conversion's own folder,
// what the suite said, and the time limit.
#include "office_pdf.h"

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
using quillet_printer::ConvertToPdf;
using quillet_protocol::OfficeTypeByExtension;

// A PATH of the test's own, with a stand-in suite that `script` runs.
class FakeSuiteTest : public testing::Test {
 protected:
  FakeSuiteTest()
      : path_("PATH", bin_.path()),
        tmp_("TMPDIR", tmp_dir_.path()),
        cache_("XDG_CACHE_HOME", cache_dir_.path()) {}

  std::string Install(const std::string& name, const std::string& script) {
    return bin_.Write(name, "#!/bin/sh\n" + script, 0755);
  }
  bool TmpIsEmpty() const { return std::filesystem::is_empty(tmp_dir_.path()); }

  // The kept profile `n`, in the test's own cache folder.
  std::string KeptProfile(int n) const {
    return cache_dir_.path() + "/" + std::string(quillet_protocol::OFFICE_PROFILES_FOLDER) + "/" +
           std::to_string(n);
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

TEST_F(FakeSuiteTest, TheConversionsPdfIsInItsOwnFolderWhichGoesWithIt) {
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
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(FakeSuiteTest, NoPdfIsAnErrorThatSaysWhatTheSuiteSaid) {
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
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the suite's child " << pid << " still runs";
}

}  // namespace
}  // namespace quillet_test
