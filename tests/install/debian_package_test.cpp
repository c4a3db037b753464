// The Debian package that CPack builds: its files and control fields as dpkg-deb shows them,
// and the package installed and purged by dpkg under a scratch root, its maintainer scripts
// making and removing the printer on a private print server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "install_layout.h"
#include "support/child_process.h"
#include "support/named_case.h"
#include "support/sample_pdf.h"

namespace {

using quillet_install_test::ExpectedFiles;
using quillet_install_test::InstalledFile;
using quillet_install_test::PrivatePrintSystem;
using quillet_test::ChildResult;
using quillet_test::RunChild;
using quillet_test::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* kLintian = "/usr/bin/lintian";
constexpr const char* kHardeningCheck = "/usr/bin/hardening-check";
constexpr const char* kPrinterName = "Corvane PDF Printer";
constexpr const char* kQueue = "Corvane_PDF_Printer";

// The package of this name that the fixture built, or "".
std::string PackagePath(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator(QUILLET_INSTALL_TEST_DEB_DIR)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() == ".deb" && file.rfind(name + "_", 0) == 0)
      return entry.path().string();
  }
  return "";
}

class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : quillet_install_test::kPackages) {
      debs_.push_back(PackagePath(name));
      ASSERT_FALSE(debs_.back().empty())
          << "no package " << name << " in " << QUILLET_INSTALL_TEST_DEB_DIR;
    }
    deb_ = debs_.front();
  }

  // The file of one package of the build.
  std::string Deb(const std::string& name) const { return PackagePath(name); }

  // dpkg-deb with these arguments on a package; fails the test when dpkg-deb does.
  std::string DpkgDeb(std::vector<std::string> args, const std::string& package = "quillet") const {
    args.push_back(Deb(package));
    const ChildResult r = RunChild(kDpkgDeb, args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  }

  // One control field's value of a package, as dpkg-deb -f prints it.
  std::string Field(const std::string& name, const std::string& package = "quillet") const {
    const ChildResult r = RunChild(kDpkgDeb, {"-f", Deb(package), name});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  }

  std::vector<std::string> debs_;  // every package, in kPackages' order
  std::string deb_;                // the programs' package, quillet
};

// Each file in the package it belongs to, owned by root, with its mode; the development
// package's link to the shared library is a link.
TEST_F(DebianPackage, HoldsEveryFileAWorkingSystemNeeds) {
  for (const InstalledFile& file : ExpectedFiles()) {
    const std::string listing = DpkgDeb({"-c"}, file.package);
    const std::string entry = " ./" + file.path.substr(1);
    std::size_t at = listing.find(entry + "\n");
    if (at == std::string::npos)
      at = listing.find(entry + " -> ");
    ASSERT_NE(at, std::string::npos) << file.path << " is not in " << file.package << ":\n"
                                     << listing;
    const std::size_t start = at == 0 ? 0 : listing.rfind('\n', at - 1) + 1;
    const std::string line = listing.substr(start, at - start);
    if (line[0] != 'l') {
      EXPECT_EQ(line.substr(0, 4), file.executable ? "-rwx" : "-rw-") << line;
    }
    EXPECT_THAT(line, HasSubstr("root/root")) << line;
  }
}

// The names of the packages in a Depends-style field ("a (>= 1), b" gives a and b).
std::vector<std::string> PackageNames(const std::string& field) {
  std::vector<std::string> names;
  std::istringstream items(field);
  for (std::string item; std::getline(items, item, ',');) {
    std::istringstream words(item);
    if (std::string name; words >> name)
      names.push_back(name);
  }
  return names;
}

TEST_F(DebianPackage, DependsOnWhatItLinksAndThePrintSystem) {
  EXPECT_EQ(Field("Package"), "quillet\n");
  const std::vector<std::string> depends = PackageNames(Field("Depends"));
  for (const char* package : {"libc6", "libstdc++6", "libcups2", "libuuid1", "cups-daemon",
                              "cups-client", "cups-filters"}) {
    EXPECT_THAT(depends, Contains(package)) << Field("Depends");
  }
  // libqpdf's package carries its soname's number.
  EXPECT_THAT(depends, Contains(StartsWith("libqpdf"))) << Field("Depends");
  EXPECT_EQ(Field("Suggests"), "poppler-utils\n");
}

// The shared library names its SONAME for dpkg-shlibdeps and needs the module's package; the
// development files need the library of the same build and libuuid's development files.
TEST_F(DebianPackage, LibraryPackagesDependAsADistributionsDo) {
  const std::string version = Field("Version");
  EXPECT_THAT(DpkgDeb({"--ctrl-tarfile"}, "libquillet-host1"), HasSubstr("shlibs"));
  EXPECT_THAT(Field("Depends", "libquillet-host1"),
              HasSubstr("quillet (= " + version.substr(0, version.size() - 1) + ")"));
  const std::vector<std::string> dev = PackageNames(Field("Depends", "libquillet-host-dev"));
  EXPECT_THAT(dev, Contains("libquillet-host1"));
  EXPECT_THAT(dev, Contains("uuid-dev"));
  EXPECT_EQ(Field("Section", "libquillet-host1"), "libs\n");
  EXPECT_EQ(Field("Section", "libquillet-host-dev"), "libdevel\n");
}

TEST_F(DebianPackage, CarriesItsMaintainerScriptsAsExecutables) {
  const std::string info = DpkgDeb({"-I"});
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    // dpkg-deb -I marks an executable member with '*' before its name.
    EXPECT_THAT(info, HasSubstr(std::string("*  ") + script + " ")) << info;
  }
}

// lintian, as a distribution's archive runs it: neither an error nor a warning (the package's
// own overrides, installed with it, say why the two tags they silence do not apply).
TEST_F(DebianPackage, PassesLintianWithoutErrorsOrWarnings) {
  if (::access(kLintian, X_OK) != 0)
    GTEST_SKIP() << "needs lintian";
  if (std::string(QUILLET_INSTALL_PREFIX) != "/usr")
    GTEST_SKIP() << "lintian judges a package for /usr; this build installs under "
                 << QUILLET_INSTALL_PREFIX;
  std::vector<std::string> args = {"--fail-on", "error,warning"};
  args.insert(args.end(), debs_.begin(), debs_.end());
  const ChildResult r =
      RunChild(kLintian, args, quillet_test::WithEnvironment({"LC_ALL=C.UTF-8"}, 240));
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("E: "))) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("W: "))) << r.out;
}

// Every program, plugin and library of the packages is hardened as a distribution builds it: PIE,
// stack protector, read-only relocations bound at start. Two of hardening-check's findings are left
// out: control-flow marking, which the system's own start files lack (a program of one empty
// function is refused the same), and fortified calls, which it counts from the calls the
// compiler could not prove safe (a program whose buffers all have known sizes has none).
TEST_F(DebianPackage, HardensEveryProgramAndPlugin) {
  if (::access(kHardeningCheck, X_OK) != 0)
    GTEST_SKIP() << "needs hardening-check (devscripts)";
  TempDir unpacked;
  for (const std::string& deb : debs_)
    ASSERT_EQ(RunChild(kDpkgDeb, {"-x", deb, unpacked.path()}).exitStatus, 0) << deb;
  std::vector<std::string> binaries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(unpacked.path())) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || entry.is_symlink())
      continue;
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    file.read(magic, sizeof magic);
    if (file.gcount() == 4 && std::string(magic, 4) ==
                                  "\x7f"
                                  "ELF")
      binaries.push_back(path);
  }
  ASSERT_GE(binaries.size(), 8u) << "the packages' programs and libraries were not found";
  for (const std::string& binary : binaries) {
    const ChildResult r = RunChild(kHardeningCheck, {"--nocfprotection", "--nofortify", binary});
    EXPECT_EQ(r.exitStatus, 0) << binary.substr(unpacked.path().size()) << ":\n" << r.out;
  }
}

// dpkg itself installs the package under a scratch root (its scripts run outside a chroot, with
// DPKG_ROOT naming the root, as when a system is put together under another root); the print
// server is the test's own.
class PackageUnderAnotherRoot : public DebianPackage {
 protected:
  void SetUp() override {
    DebianPackage::SetUp();
    std::filesystem::create_directories(root() + "/var/lib/dpkg/info");
    std::filesystem::create_directories(root() + "/var/lib/dpkg/updates");
    std::ofstream(root() + "/var/lib/dpkg/status").flush();
  }

  // dpkg with these arguments on the root, the package's dependencies taken as present.
  ChildResult Dpkg(std::vector<std::string> args, const std::vector<std::string>& environment) {
    args.insert(args.begin(), {"--root=" + root(), "--force-script-chrootless", "--force-depends",
                               "--log=/dev/null"});
    return RunChild("/usr/bin/dpkg", args, quillet_test::WithEnvironment(environment, 180));
  }

  // The files and folders under the root, but dpkg's own database.
  std::vector<std::string> LeftInRoot() const {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      const std::string path = entry.path().string().substr(root().size());
      if (std::string("/var/lib/dpkg").rfind(path, 0) != 0 && path.rfind("/var/lib/dpkg/", 0) != 0)
        left.push_back(path);
    }
    return left;
  }

  std::string root() const { return dir_.path() + "/root"; }

  TempDir dir_;
};

// Installing makes the printer with the packaged installer and the packaged quillet-convert
// converts through it; purging removes the queue, all that the installer put outside the
// package (copies of the backend, the filter and the driver plugin where the environment sent
// them, listener folders, its log) and every file of the package.
TEST_F(PackageUnderAnotherRoot, InstallMakesThePrinterAndPurgeLeavesNothing) {
  if (const std::string why = quillet_install_test::WhyNoConversion(); !why.empty())
    GTEST_SKIP() << why;
  PrivatePrintSystem print;
  ASSERT_TRUE(print.Start()) << print.cupsd().ErrorLog();

  std::vector<std::string> install = {"--install"};
  install.insert(install.end(), debs_.begin(), debs_.end());
  const ChildResult installed = Dpkg(install, print.environment());
  ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
  EXPECT_THAT(installed.out, HasSubstr(std::string("'") + kPrinterName + "' is ready"));
  // The printer's queue and its pool's member queues, one per processor.
  std::vector<std::string> queues = {kQueue};
  // The package's default pool: 8 members, fewer on a machine with fewer processors.
  const long members = std::min(::sysconf(_SC_NPROCESSORS_ONLN), 8L);
  for (long member = 1; member <= members; ++member)
    queues.push_back(std::string(kQueue) + "-member-" + std::to_string(member));
  std::vector<std::string> made = print.QuilletQueues();
  std::sort(queues.begin(), queues.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, queues);

  TempDir work;
  const std::string input = work.Write("two.pdf", quillet_test::MakePdf(2));
  const std::string output = work.path() + "/two-converted.pdf";
  const ChildResult run = RunChild(root() + quillet_install_test::ConvertProgram(),
                                   {input, "-o", output, "--method", "batch"},
                                   quillet_test::WithEnvironment(print.environment(), 300));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << print.cupsd().ErrorLog();
  EXPECT_EQ(quillet_install_test::PdfText(output), "Page 1\n\n\fPage 2\n\n\f");
  EXPECT_THAT(print.InstallLog(), HasSubstr("is installed as the CUPS queue"));

  std::vector<std::string> purge = {"--purge"};
  purge.insert(purge.end(), quillet_install_test::kPackages.rbegin(),
               quillet_install_test::kPackages.rend());
  const ChildResult purged = Dpkg(purge, print.environment());
  EXPECT_EQ(purged.exitStatus, 0) << purged.out << purged.err;
  EXPECT_THAT(purged.err, Not(HasSubstr("not empty"))) << "dpkg left a folder behind";
  EXPECT_EQ(print.QuilletQueues(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(print.cupsd().serverBin() + "/backend/quillet"));
  EXPECT_FALSE(std::filesystem::exists(print.cupsd().serverBin() + "/filter/quillet-texttopdf"));
  EXPECT_EQ(print.InstallLog(), "") << "the installer's log outlived the purge";
  EXPECT_FALSE(std::filesystem::exists(print.driverDir() + "/libquillet-driver.so"));
  EXPECT_FALSE(std::filesystem::exists(print.driverDir() + "/libquillet-layout.so"));
  EXPECT_FALSE(std::filesystem::exists(print.cupsd().spoolDir()));
  EXPECT_EQ(LeftInRoot(), std::vector<std::string>{});
}

// The package unpacked into a scratch root, with its maintainer scripts beside.
class UnpackedPackage : public DebianPackage {
 protected:
  void SetUp() override {
    DebianPackage::SetUp();
    const ChildResult files = RunChild(kDpkgDeb, {"-x", deb_, root()});
    ASSERT_EQ(files.exitStatus, 0) << files.err;
    const ChildResult scripts = RunChild(kDpkgDeb, {"-e", deb_, control()});
    ASSERT_EQ(scripts.exitStatus, 0) << scripts.err;
  }

  std::string root() const { return dir_.path() + "/root"; }
  std::string control() const { return dir_.path() + "/DEBIAN"; }

  // Runs one maintainer script as dpkg would, with DPKG_ROOT naming the unpacked tree.
  ChildResult Script(const std::string& name, const std::string& argument,
                     std::vector<std::string> environment) const {
    environment.push_back("DPKG_ROOT=" + root());
    return RunChild("/bin/sh", {control() + "/" + name, argument},
                    quillet_test::WithEnvironment(environment, 180));
  }

  TempDir dir_;
};

struct NoServerCase {
  const char* name;
  bool serverNamed;  // CUPS_SERVER set (to a socket where nothing answers)
  const char* said;  // in postinst's words
};

using quillet_test::PrintTo;

class PostinstWithoutServer : public UnpackedPackage,
                              public ::testing::WithParamInterface<NoServerCase> {};

// Without a print server of its own the installation succeeds, changes nothing and tells how
// to make the printer later.
TEST_P(PostinstWithoutServer, SucceedsAndSaysHowToMakeThePrinterLater) {
  TempDir places;
  std::vector<std::string> environment = {"CUPS_SERVERBIN=" + places.path() + "/serverbin",
                                          "QUILLET_CUPS_TYPES_DIR=" + places.path() + "/mime",
                                          "QUILLET_LIBDIR=" + places.path() + "/lib",
                                          "QUILLET_SPOOL_DIR=" + places.path() + "/spool"};
  environment.push_back(GetParam().serverNamed ? "CUPS_SERVER=" + places.path() + "/none.sock"
                                               : "CUPS_SERVER=");
  const ChildResult configured = Script("postinst", "configure", environment);
  EXPECT_EQ(configured.exitStatus, 0) << configured.out << configured.err;
  EXPECT_THAT(configured.err, HasSubstr(GetParam().said));
  EXPECT_THAT(configured.err, HasSubstr(std::string(QUILLET_INSTALL_PRINTERDIR "/install' /s '") +
                                        kPrinterName + "'"));
  EXPECT_TRUE(std::filesystem::is_empty(places.path()));
}

INSTANTIATE_TEST_SUITE_P(
    DebianPackage, PostinstWithoutServer,
    ::testing::Values(NoServerCase{"ServerNotRunning", true, "no print server is running"},
                      NoServerCase{"OtherRootWithoutServer", false, "the printer was not created"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
