// The real installer program against a private cupsd: what it installs, with which owners and
// modes, the queue it creates, its log, and its failures.
#include <sys/stat.h>
#include <unistd.h>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/posix/spooler_cups.h"
#include "protocol/printer_pool.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/named_case.h"
#include "support/private_cupsd.h"

namespace quillet_test {
namespace {

constexpr const char* kPrinter = "Corvane PDF Printer";
constexpr const char* kQueue = "Corvane_PDF_Printer";

// Counts the occurrences of `needle`.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

struct FileMode {
  bool exists = false;
  bool isFolder = false;
  uid_t owner = 0;
  mode_t mode = 0;
};

// The owner and mode of a path, not following a link.
FileMode ModeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return {};
  return {true, S_ISDIR(info.st_mode), info.st_uid, static_cast<mode_t>(info.st_mode & 07777)};
}

// One attribute of a queue as the scheduler reports it, as text; "" when it has none.
std::string PrinterAttribute(const std::string& queue, const char* name) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  std::array<char, HTTP_MAX_URI> uri{};
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri.data(), static_cast<int>(uri.size()), "ipp", nullptr,
                   "localhost", ippPort(), "/printers/%s", queue.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.data());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, name);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::string value;
  if (ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO)) {
    std::array<char, 1024> text{};
    ippAttributeString(attribute, text.data(), text.size());
    value = text.data();
  }
  ippDelete(response);
  return value;
}

// The pool the installer makes on this machine by default: 8 members, or one per processor
// where there are fewer.
int PoolSize() {
  return std::min(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)), 8);
}

// A private scheduler and an installed layout of the printer in a folder of the test's own:
// the built installer and PPD template, a backend that keeps what it gets, a driver plugin.
class InstallerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(cupsd_.Start()) << cupsd_.ErrorLog();
    cupsd_.UseInThisProcess();
    // Unprivileged runs must reach the installer too.
    ::chmod(package_.path().c_str(), 0755);
    const std::string built = TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter";
    installer_ = package_.path() + "/install";
    std::filesystem::copy_file(built + "/install", installer_);
    std::filesystem::copy_file(built + "/corvane-pdf.ppd", package_.path() + "/corvane-pdf.ppd");
    for (const char* file : {"quillet-texttopdf", "quillet-imagetopdf", "quillet.types"})
      std::filesystem::copy_file(built + "/" + file, package_.path() + "/" + file);
    backend_ = package_.Write("quillet-backend", PrivateCupsd::KeepingBackend("quillet"), 0755);
    package_.Write("libquillet-driver.so", "not really a library\n", 0755);
    package_.Write("libquillet-layout.so", "not really a layout library\n", 0755);
    libDir_ = files_.path() + "/lib/quillet";
    typesDir_ = files_.path() + "/cups/mime";
  }

  // Runs the installer as the module does, with the test's folders.
  ChildResult RunInstaller(const std::vector<std::string>& arguments = {"/s", kPrinter},
                           std::vector<std::string> environment = {}) const {
    std::vector<std::string> env = {cupsd_.ServerEnvironment(),
                                    "CUPS_SERVERBIN=" + cupsd_.serverBin(),
                                    "QUILLET_CUPS_TYPES_DIR=" + typesDir_,
                                    "QUILLET_LIBDIR=" + libDir_,
                                    "QUILLET_SPOOL_DIR=" + cupsd_.spoolDir(),
                                    "QUILLET_LOG_DIR=" + package_.path()};
    env.insert(env.end(), environment.begin(), environment.end());
    return RunChild(installer_, arguments, {env, "", 120});
  }

  std::string Log() const { return ReadFile(package_.path() + "/install.log"); }

  // Whether the scheduler has the queue (asked in this process).
  static bool QueueExists(const std::string& queue) {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
    cupsFreeDests(dest != nullptr ? 1 : 0, dest);
    return dest != nullptr;
  }

  PrivateCupsd cupsd_;
  TempDir package_;
  TempDir files_;
  std::string installer_;
  std::string backend_;
  std::string libDir_;
  std::string typesDir_;
};

TEST_F(InstallerTest, InstallsTheBackendPluginFolderAndQueue) {
  const ChildResult result = RunInstaller();
  ASSERT_EQ(result.exitStatus, 0) << Log() << cupsd_.ErrorLog();

  const FileMode backend = ModeOf(cupsd_.serverBin() + "/backend/quillet");
  EXPECT_TRUE(backend.exists);
  EXPECT_EQ(backend.owner, 0u);
  EXPECT_EQ(backend.mode, 0700u);
  EXPECT_EQ(ReadFile(cupsd_.serverBin() + "/backend/quillet"), ReadFile(backend_));
  for (const char* name : {"quillet-texttopdf", "quillet-imagetopdf"}) {
    SCOPED_TRACE(name);
    const FileMode filter = ModeOf(cupsd_.serverBin() + "/filter/" + name);
    EXPECT_TRUE(filter.exists);
    EXPECT_EQ(filter.owner, 0u);
    EXPECT_EQ(filter.mode, 0755u);
  }
  const FileMode types = ModeOf(typesDir_ + "/quillet.types");
  EXPECT_TRUE(types.exists);
  EXPECT_EQ(types.owner, 0u);
  EXPECT_EQ(types.mode, 0644u);
  EXPECT_EQ(ReadFile(typesDir_ + "/quillet.types"), ReadFile(package_.path() + "/quillet.types"));

  const FileMode folder = ModeOf(libDir_);
  EXPECT_TRUE(folder.isFolder);
  EXPECT_EQ(folder.mode, 0755u);
  const FileMode plugin = ModeOf(libDir_ + "/libquillet-driver.so");
  EXPECT_EQ(plugin.owner, 0u);
  EXPECT_EQ(plugin.mode, 0644u);
  // The plugin opens its page layout from its own folder.
  const FileMode layout = ModeOf(libDir_ + "/libquillet-layout.so");
  EXPECT_EQ(layout.owner, 0u);
  EXPECT_EQ(layout.mode, 0644u);
  EXPECT_EQ(ReadFile(libDir_ + "/libquillet-layout.so"), "not really a layout library\n");

  const FileMode listeners = ModeOf(cupsd_.spoolDir() + "/" + kQueue);
  EXPECT_TRUE(listeners.isFolder);
  EXPECT_EQ(listeners.owner, 0u);
  EXPECT_EQ(listeners.mode, 01733u);

  EXPECT_EQ(PrinterAttribute(kQueue, "printer-info"), kPrinter);
  EXPECT_EQ(PrinterAttribute(kQueue, "device-uri"), "quillet:/");
  EXPECT_EQ(PrinterAttribute(kQueue, "printer-error-policy"), "abort-job");
  // CUPS authenticates who prints to it.
  EXPECT_EQ(PrinterAttribute(kQueue, "printer-op-policy"), "authenticated");
  // The printer is this machine's own: other machines' jobs would land in its spool folder.
  EXPECT_EQ(PrinterAttribute(kQueue, "printer-is-shared"), "false");
  // What other programs print is never cut, enlarged or turned by CUPS's own filters.
  EXPECT_EQ(PrinterAttribute(kQueue, "print-scaling-default"), "auto-fit");
  EXPECT_EQ(PrinterAttribute(kQueue, "orientation-requested-default"), "portrait");
  EXPECT_EQ(PrinterAttribute(kQueue, "printer-is-accepting-jobs"), "true");
  EXPECT_EQ(PrinterAttribute(kQueue, "printer-state"), "idle");

  // The PPD names the installed plugin, as the module's spooler adapter reads it.
  quillet_core::posix::CupsSpooler spooler;
  std::vector<std::u16string> files;
  ASSERT_TRUE(spooler.DriverDependentFiles(u"Corvane PDF Printer", files));
  EXPECT_EQ(files, std::vector<std::u16string>{std::u16string(libDir_.begin(), libDir_.end()) +
                                               u"/libquillet-driver.so"});

  const std::string log = Log();
  EXPECT_NE(log.find("installed as the CUPS queue Corvane_PDF_Printer"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ")))
      << log;
}

TEST_F(InstallerTest, TheInstalledQueueHandsTheBackendAPdf) {
  ASSERT_EQ(RunInstaller().exitStatus, 0) << Log();
  TempDir docs;
  const int job = cupsd_.SubmitJob(kQueue, docs.Write("note.txt", "Hello\nworld\n"));
  ASSERT_GT(job, 0) << cupsd_.ErrorLog();
  const std::string received = cupsd_.AwaitReceived(job, 30);
  ASSERT_NE(received, "") << cupsd_.ErrorLog();
  EXPECT_EQ(ReadFile(received).substr(0, 5), "%PDF-");
}

TEST_F(InstallerTest, RunningItAgainIsHarmlessAndMendsTheModes) {
  ASSERT_EQ(RunInstaller().exitStatus, 0) << Log();
  ::chmod((cupsd_.serverBin() + "/backend/quillet").c_str(), 0777);
  ::chmod(libDir_.c_str(), 0777);
  ::chmod((cupsd_.spoolDir() + "/" + kQueue).c_str(), 0777);
  ASSERT_EQ(RunInstaller().exitStatus, 0) << Log();

  EXPECT_EQ(ModeOf(cupsd_.serverBin() + "/backend/quillet").mode, 0700u);
  EXPECT_EQ(ModeOf(libDir_).mode, 0755u);
  EXPECT_EQ(ModeOf(cupsd_.spoolDir() + "/" + kQueue).mode, 01733u);
  const ChildResult queues = cupsd_.RunClient("/usr/bin/lpstat", {"-v"});
  EXPECT_EQ(Count(queues.out, "device for "), 1u + static_cast<std::size_t>(PoolSize()))
      << queues.out;
  EXPECT_EQ(PrinterAttribute(kQueue, "printer-info"), kPrinter);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Installing the printer 'Corvane PDF Printer'"), 2u) << log;
  EXPECT_EQ(Count(log, "installed as the CUPS queue"), 2u) << log;
}

// Beside the queue, the pool: members of the same printer, by default 8 or one per processor, that
// other machines are not shown, whose backends deliver to the printer's listener folder, each with
// its lock file there.
TEST_F(InstallerTest, MakesOneMemberQueuePerProcessorWithItsLockFile) {
  ASSERT_EQ(RunInstaller().exitStatus, 0) << Log();
  const int members = PoolSize();
  const std::string folder = cupsd_.spoolDir() + "/" + kQueue;
  quillet_core::posix::CupsSpooler spooler;
  std::vector<std::u16string> printerFiles;
  ASSERT_TRUE(spooler.DriverDependentFiles(u"Corvane PDF Printer", printerFiles));
  for (int member = 1; member <= members; ++member) {
    const std::string queue = quillet_protocol::PoolMemberQueue(kQueue, member);
    EXPECT_EQ(PrinterAttribute(queue, "device-uri"), "quillet:/Corvane_PDF_Printer") << queue;
    EXPECT_EQ(PrinterAttribute(queue, "printer-is-shared"), "false") << queue;
    EXPECT_EQ(PrinterAttribute(queue, "printer-info"),
              std::string(kPrinter) + " (internal: conversion slot " + std::to_string(member) +
                  " of the Quillet module, not for printing to directly)");
    EXPECT_EQ(PrinterAttribute(queue, "printer-is-accepting-jobs"), "true") << queue;
    EXPECT_EQ(PrinterAttribute(queue, "printer-state"), "idle") << queue;
    EXPECT_EQ(PrinterAttribute(queue, "printer-error-policy"), "abort-job") << queue;
    EXPECT_EQ(PrinterAttribute(queue, "printer-op-policy"), "authenticated") << queue;
    EXPECT_EQ(PrinterAttribute(queue, "print-scaling-default"), "auto-fit") << queue;
    std::vector<std::u16string> files;
    EXPECT_TRUE(spooler.DriverDependentFiles(std::u16string(queue.begin(), queue.end()), files));
    EXPECT_EQ(files, printerFiles) << queue;
    const FileMode lock = ModeOf(folder + "/" + quillet_protocol::PoolLockName(member));
    EXPECT_TRUE(lock.exists && !lock.isFolder) << member;
    EXPECT_EQ(lock.owner, 0u);
    EXPECT_EQ(lock.mode, 0444u);
  }
  EXPECT_FALSE(QueueExists(quillet_protocol::PoolMemberQueue(kQueue, members + 1)));
  EXPECT_FALSE(ModeOf(folder + "/" + quillet_protocol::PoolLockName(members + 1)).exists);
  EXPECT_NE(Log().find("The pool has " + std::to_string(members) + " member queue"),
            std::string::npos)
      << Log();
}

// Run again with a smaller pool, the installer removes the members beyond it and their lock
// files, leaves a queue that only has a member's name, and mends a lock file not its own.
TEST_F(InstallerTest, ASmallerPoolRemovesTheSurplusMembersAndTheirLocks) {
  const std::string folder = cupsd_.spoolDir() + "/" + kQueue;
  const auto lockOf = [&](int member) {
    return folder + "/" + quillet_protocol::PoolLockName(member);
  };
  ASSERT_EQ(RunInstaller({"/s", kPrinter}, {"QUILLET_POOL_MEMBERS=5"}).exitStatus, 0) << Log();
  for (int member = 1; member <= 5; ++member)
    EXPECT_TRUE(QueueExists(quillet_protocol::PoolMemberQueue(kQueue, member))) << member;
  // A queue named as member 7 that delivers to its own folder is not the pool's.
  std::string error;
  ASSERT_TRUE(cupsd_.AddQueue("Corvane_PDF_Printer-7", "look-alike", "quillet:/", "", {}, &error))
      << error;
  ASSERT_EQ(::chown(lockOf(1).c_str(), 4321, 4321), 0);

  ASSERT_EQ(RunInstaller({"/s", kPrinter}, {"QUILLET_POOL_MEMBERS=2"}).exitStatus, 0) << Log();
  for (int member = 1; member <= 5; ++member) {
    const bool kept = member <= 2;
    EXPECT_EQ(QueueExists(quillet_protocol::PoolMemberQueue(kQueue, member)), kept) << member;
    EXPECT_EQ(ModeOf(lockOf(member)).exists, kept) << member;
  }
  EXPECT_TRUE(QueueExists("Corvane_PDF_Printer-7"));
  EXPECT_EQ(ModeOf(lockOf(1)).owner, 0u);
  EXPECT_EQ(ModeOf(lockOf(1)).mode, 0444u);

  // No pool at all: the printer is its one queue, as before there were pools.
  ASSERT_EQ(RunInstaller({"/s", kPrinter}, {"QUILLET_POOL_MEMBERS=0"}).exitStatus, 0) << Log();
  EXPECT_FALSE(QueueExists(quillet_protocol::PoolMemberQueue(kQueue, 1)));
  EXPECT_FALSE(ModeOf(lockOf(1)).exists);
  EXPECT_TRUE(QueueExists(kQueue));

  // What is not a number of members is said, and the default taken.
  ASSERT_EQ(RunInstaller({"/s", kPrinter}, {"QUILLET_POOL_MEMBERS=many"}).exitStatus, 0) << Log();
  EXPECT_NE(Log().find("QUILLET_POOL_MEMBERS=many is not a number"), std::string::npos) << Log();
  EXPECT_TRUE(QueueExists(quillet_protocol::PoolMemberQueue(kQueue, PoolSize())));
}

TEST_F(InstallerTest, TheQueueNameReplacesWhatCupsRefusesAndTheDescriptionKeepsIt) {
  const std::string name = "Corvane PDF Printer #2 (\xc3\xa9t\xc3\xa9)";
  ASSERT_EQ(RunInstaller({"/s", name}).exitStatus, 0) << Log();
  const std::string queue = "Corvane_PDF_Printer__2_(\xc3\xa9t\xc3\xa9)";
  EXPECT_TRUE(QueueExists(queue));
  EXPECT_EQ(PrinterAttribute(queue, "printer-info"), name);
  EXPECT_TRUE(ModeOf(cupsd_.spoolDir() + "/" + queue).isFolder);
  // The module's spooler adapter finds the queue and its PPD under that name too.
  quillet_core::posix::CupsSpooler spooler;
  std::vector<std::u16string> files;
  EXPECT_TRUE(spooler.DriverDependentFiles(u"Corvane PDF Printer #2 (\u00e9t\u00e9)", files));
  EXPECT_EQ(files.size(), 1u);
}

TEST_F(InstallerTest, ANameThatCannotNameAFolderIsRefusedAndNothingIsMade) {
  // "." and ".." would make the spool folder or its parent the world-writable listener folder.
  for (const std::string name : {".", ".."}) {
    const ChildResult result = RunInstaller({"/s", name});
    EXPECT_EQ(result.exitStatus, 1) << name;
    const std::string log = Log();
    EXPECT_NE(log.find("cannot name a listener folder"), std::string::npos) << log;
    EXPECT_FALSE(QueueExists(name)) << name;
  }
  struct stat info {};
  ASSERT_EQ(::stat(cupsd_.spoolDir().c_str(), &info), 0);
  EXPECT_NE(info.st_mode & 07777, 01733u) << "the spool folder itself was made a listener folder";
  ASSERT_EQ(::stat((cupsd_.spoolDir() + "/..").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0002, 0u) << "the spool folder's parent became world-writable";
}

// Every queue the scheduler has, by name.
std::set<std::string> AllQueues() {
  std::set<std::string> names;
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < count; ++i)
    names.insert(dests[i].name);
  cupsFreeDests(count, dests);
  return names;
}

// A name that the CUPS programs would read as an option, or that has the form of another
// printer's member, is refused before any queue is made.
TEST_F(InstallerTest, ANameTheCupsProgramsOrThePoolWouldMisreadIsRefused) {
  const std::pair<std::string, const char*> names[] = {
      {"-x", "would take for an option"},
      {"--help", "would take for an option"},
      {std::string(kPrinter) + "-member-1", "another printer's conversion slot"},
      {"Other-MEMBER-64", "another printer's conversion slot"},
  };
  for (const auto& [name, why] : names) {
    const ChildResult result = RunInstaller({"/s", name});
    EXPECT_EQ(result.exitStatus, 1) << name;
    EXPECT_NE(Log().find(why), std::string::npos) << name << "\n" << Log();
    EXPECT_EQ(AllQueues(), std::set<std::string>{}) << name;
  }
}

// A printer named as an earlier installer named members ("<printer>-1") is a printer of its
// own: the default printer's pool keeps all its members.
TEST_F(InstallerTest, APrinterNamedLikeAnotherPrintersSlotLeavesThatPoolAlone) {
  ASSERT_EQ(RunInstaller({"/s", kPrinter}, {"QUILLET_POOL_MEMBERS=2"}).exitStatus, 0) << Log();
  const std::string other = std::string(kPrinter) + "-1";
  ASSERT_EQ(RunInstaller({"/s", other}, {"QUILLET_POOL_MEMBERS=2"}).exitStatus, 0) << Log();
  const std::string otherQueue = std::string(kQueue) + "-1";
  EXPECT_EQ(AllQueues(),
            (std::set<std::string>{kQueue, quillet_protocol::PoolMemberQueue(kQueue, 1),
                                   quillet_protocol::PoolMemberQueue(kQueue, 2), otherQueue,
                                   quillet_protocol::PoolMemberQueue(otherQueue, 1),
                                   quillet_protocol::PoolMemberQueue(otherQueue, 2)}));
  for (int member = 1; member <= 2; ++member) {
    EXPECT_EQ(PrinterAttribute(quillet_protocol::PoolMemberQueue(kQueue, member), "device-uri"),
              quillet_protocol::PoolDeviceUri(kQueue))
        << member;
  }
}

// A step that fails after queues were made takes them back: no half-made printer is left.
TEST_F(InstallerTest, AFailureAfterTheQueuesWereMadeRemovesThem) {
  TempDir bin;
  bin.Write("cupsenable", "#!/bin/sh\necho 'cupsenable: forced failure' >&2\nexit 1\n", 0755);
  const ChildResult result = RunInstaller(
      {"/s", kPrinter}, {"QUILLET_POOL_MEMBERS=4", "PATH=" + bin.path() + ":/usr/sbin:/usr/bin"});
  EXPECT_EQ(result.exitStatus, 1) << Log();
  EXPECT_NE(Log().find("forced failure"), std::string::npos) << Log();
  EXPECT_NE(Log().find("were removed again"), std::string::npos) << Log();
  EXPECT_EQ(AllQueues(), std::set<std::string>{});
  for (int member = 1; member <= 4; ++member) {
    const std::string lock =
        cupsd_.spoolDir() + "/" + kQueue + "/" + quillet_protocol::PoolLockName(member);
    EXPECT_NE(::access(lock.c_str(), F_OK), 0) << lock;
  }
  // An installation that succeeds afterwards is whole.
  ASSERT_EQ(RunInstaller({"/s", kPrinter}, {"QUILLET_POOL_MEMBERS=4"}).exitStatus, 0) << Log();
  EXPECT_EQ(AllQueues().size(), 5u);
}

// The option /members sets the pool's size, before the environment's.
TEST_F(InstallerTest, TheMembersOptionSetsThePoolsSize) {
  ASSERT_EQ(RunInstaller({"/s", kPrinter, "/members", "3"}, {"QUILLET_POOL_MEMBERS=5"}).exitStatus,
            0)
      << Log();
  for (int member = 1; member <= 4; ++member)
    EXPECT_EQ(QueueExists(quillet_protocol::PoolMemberQueue(kQueue, member)), member <= 3)
        << member;
  EXPECT_NE(Log().find("The pool has 3 member queues"), std::string::npos) << Log();
}

struct CopyCase {
  const char* name;
  const char* content;  // of the copy found at the backend's place; null: none
  uid_t owner;
  mode_t mode;
  const char* logged;
};

using quillet_test::PrintTo;

class InstallerCopyTest : public InstallerTest, public testing::WithParamInterface<CopyCase> {};

// A copy of the backend found at its place is kept only when it is root's own, of the mode CUPS
// runs as root and of this installer's content; anything else is replaced (a tampered backend
// must not stay in use because an earlier installation put one there).
TEST_P(InstallerCopyTest, KeepsACurrentCopyAndReplacesAStaleOrForeignOne) {
  const std::string copy = cupsd_.serverBin() + "/backend/quillet";
  if (GetParam().content != nullptr) {
    std::filesystem::create_directories(cupsd_.serverBin() + "/backend");
    const std::string content =
        GetParam().content[0] == '\0' ? ReadFile(backend_) : GetParam().content;
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chown(copy.c_str(), GetParam().owner, GetParam().owner), 0);
    ASSERT_EQ(::chmod(copy.c_str(), GetParam().mode), 0);
  }
  ASSERT_EQ(RunInstaller({"/s", kPrinter, "/members", "0"}).exitStatus, 0) << Log();
  EXPECT_EQ(ReadFile(copy), ReadFile(backend_));
  EXPECT_EQ(ModeOf(copy).owner, 0u);
  EXPECT_EQ(ModeOf(copy).mode, 0700u);
  EXPECT_NE(Log().find(GetParam().logged), std::string::npos) << Log();
}

// content "" stands for the installer's own backend.
INSTANTIATE_TEST_SUITE_P(InstallerTest, InstallerCopyTest,
                         testing::Values(CopyCase{"None", nullptr, 0, 0, "Installed "},
                                         CopyCase{"Current", "", 0, 0700, "which is up to date"},
                                         CopyCase{"Stale", "#!/bin/sh\necho tampered\n", 0, 0700,
                                                  "whose content was not this installer's"},
                                         CopyCase{"OtherOwner", "", 4321, 0700,
                                                  "which was not root's own file"},
                                         CopyCase{"OtherMode", "", 0, 0755,
                                                  "which was not root's own file of mode 0700"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a package installs the files at their places itself and leaves links to them beside
// the installer, the installer copies nothing and its uninstall leaves them to the package.
TEST_F(InstallerTest, APackagesOwnFilesAreNeitherCopiedNorRemoved) {
  const std::string backend = cupsd_.serverBin() + "/backend/quillet";
  std::filesystem::create_directories(cupsd_.serverBin() + "/backend");
  std::filesystem::copy_file(backend_, backend);
  ASSERT_EQ(::chmod(backend.c_str(), 0700), 0);
  std::filesystem::remove(backend_);
  std::filesystem::create_symlink(backend, backend_);
  ASSERT_EQ(RunInstaller({"/s", kPrinter, "/members", "0"}).exitStatus, 0) << Log();
  EXPECT_NE(Log().find("Kept " + backend + ", the installed package's own"), std::string::npos)
      << Log();
  ASSERT_EQ(RunInstaller({"/u", kPrinter}).exitStatus, 0) << Log();
  EXPECT_TRUE(ModeOf(backend).exists);
  EXPECT_FALSE(ModeOf(cupsd_.serverBin() + "/filter/quillet-texttopdf").exists);
}

// The uninstall takes away the queue, its members, their lock files and the listener folder,
// and the copies the installation made once no printer of the installer is left.
TEST_F(InstallerTest, UninstallRemovesEverythingTheInstallationMade) {
  const std::string other = "Other PDF Printer";
  ASSERT_EQ(RunInstaller({"/s", kPrinter, "/members", "2"}).exitStatus, 0) << Log();
  ASSERT_EQ(RunInstaller({"/s", other, "/members", "1"}).exitStatus, 0) << Log();
  const std::vector<std::string> copies = {cupsd_.serverBin() + "/backend/quillet",
                                           cupsd_.serverBin() + "/filter/quillet-texttopdf",
                                           cupsd_.serverBin() + "/filter/quillet-imagetopdf",
                                           typesDir_ + "/quillet.types",
                                           libDir_ + "/libquillet-driver.so",
                                           libDir_ + "/libquillet-layout.so"};

  ASSERT_EQ(RunInstaller({"/u", kPrinter}).exitStatus, 0) << Log();
  EXPECT_EQ(AllQueues(),
            (std::set<std::string>{"Other_PDF_Printer",
                                   quillet_protocol::PoolMemberQueue("Other_PDF_Printer", 1)}));
  EXPECT_FALSE(ModeOf(cupsd_.spoolDir() + "/" + kQueue).exists);
  for (const std::string& copy : copies)
    EXPECT_TRUE(ModeOf(copy).exists) << copy << " went while another printer needs it";

  ASSERT_EQ(RunInstaller({"/u", other}).exitStatus, 0) << Log();
  EXPECT_EQ(AllQueues(), std::set<std::string>{});
  EXPECT_FALSE(ModeOf(cupsd_.spoolDir() + "/Other_PDF_Printer").exists);
  for (const std::string& copy : copies)
    EXPECT_FALSE(ModeOf(copy).exists) << copy;
  EXPECT_NE(Log().find("The printer 'Other PDF Printer' is uninstalled"), std::string::npos)
      << Log();
  // Nothing left to take away is no failure.
  EXPECT_EQ(RunInstaller({"/u", other}).exitStatus, 0) << Log();
}

TEST_F(InstallerTest, WithoutASchedulerItFailsAndSaysWhy) {
  const ChildResult result =
      RunInstaller({"/s", kPrinter}, {"CUPS_SERVER=" + files_.path() + "/no-cups.sock"});
  EXPECT_EQ(result.exitStatus, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("Error: lpadmin failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Installation failed"), std::string::npos) << log;
}

// A scheduler whose cupsd.conf lacks the policy under which CUPS authenticates who prints gets
// no queue that would take jobs in any name, and the log says what the queues need.
TEST_F(InstallerTest, ASchedulerWithoutTheAuthenticatedPolicyGetsNoQueue) {
  cupsd_.Stop();
  cupsd_.SetAuthenticatedPolicy(false);
  ASSERT_TRUE(cupsd_.Start()) << cupsd_.ErrorLog();
  const ChildResult result = RunInstaller();
  EXPECT_EQ(result.exitStatus, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("printer-op-policy"), std::string::npos) << log;
  EXPECT_NE(log.find("need the scheduler's operation policy 'authenticated'"), std::string::npos)
      << log;
  EXPECT_FALSE(QueueExists(kQueue));
}

TEST_F(InstallerTest, AMissingPieceStopsItBeforeTheQueueIsMade) {
  struct Missing {
    const char* file;
    const char* logged;
  };
  for (const Missing& missing :
       {Missing{"quillet-backend", "the backend"}, Missing{"quillet-texttopdf", "the text filter"},
        Missing{"quillet-imagetopdf", "the picture filter"},
        Missing{"corvane-pdf.ppd", "cannot read the PPD template"}}) {
    TempDir package;
    ::chmod(package.path().c_str(), 0755);
    for (const char* file : {"install", "quillet-backend", "quillet-texttopdf",
                             "quillet-imagetopdf", "corvane-pdf.ppd"}) {
      if (std::string(file) != missing.file) {
        std::filesystem::copy_file(package_.path() + "/" + file, package.path() + "/" + file);
      }
    }
    const ChildResult result =
        RunChild(package.path() + "/install", {"/s", kPrinter},
                 {{cupsd_.ServerEnvironment(), "CUPS_SERVERBIN=" + cupsd_.serverBin(),
                   "QUILLET_CUPS_TYPES_DIR=" + typesDir_, "QUILLET_LIBDIR=" + libDir_,
                   "QUILLET_SPOOL_DIR=" + cupsd_.spoolDir(), "QUILLET_LOG_DIR=" + package.path()},
                  "",
                  60});
    EXPECT_EQ(result.exitStatus, 1) << missing.file;
    EXPECT_NE(ReadFile(package.path() + "/install.log").find(missing.logged), std::string::npos)
        << ReadFile(package.path() + "/install.log");
    EXPECT_FALSE(QueueExists(kQueue)) << missing.file;
  }
}

TEST_F(InstallerTest, WrongArgumentsAreAUsageError) {
  const std::vector<std::vector<std::string>> wrong = {{},
                                                       {"/s"},
                                                       {"/x", kPrinter},
                                                       {kPrinter},
                                                       {"/s", ""},
                                                       {"/s", kPrinter, "extra"},
                                                       {"/s", kPrinter, "/members"},
                                                       {"/s", kPrinter, "/members", "some"},
                                                       {"/s", kPrinter, "/members", "-1"},
                                                       {"/s", kPrinter, "/members", "65"},
                                                       {"/s", kPrinter, "/pool", "2"},
                                                       {"/u"},
                                                       {"/u", ""},
                                                       {"/u", kPrinter, "/members", "2"}};
  for (const auto& arguments : wrong) {
    EXPECT_EQ(RunInstaller(arguments).exitStatus, 2) << arguments.size();
  }
  EXPECT_EQ(Count(Log(), "Error: usage: install /s \"<printer name>\""), wrong.size());
  EXPECT_FALSE(QueueExists(kQueue));
}

TEST_F(InstallerTest, AnUnprivilegedUserIsToldItNeedsRoot) {
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::getuid() != 0)
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  package_.Write("install.log", "", 0666);  // so that the unprivileged run can log
  const ChildResult result =
      RunChild("/usr/bin/setpriv",
               {"--reuid=65534", "--regid=65534", "--clear-groups", installer_, "/s", kPrinter},
               {{cupsd_.ServerEnvironment(), "QUILLET_LOG_DIR=" + package_.path()}, "", 60});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("Error: the installer must run as root"), std::string::npos)
      << result.err;
  EXPECT_NE(Log().find("Error: the installer must run as root"), std::string::npos) << Log();
  EXPECT_FALSE(QueueExists(kQueue));
}

}  // namespace
}  // namespace quillet_test
