// What the installation holds and how the tests use an installed tree: the files a working
// system needs, and a private print server with the environment that keeps the installer and
// the module inside the test's own folders.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/private_cupsd.h"

namespace quillet_install_test {

// One installed file, by its absolute path on the installed system, and the Debian package
// that holds it.
struct InstalledFile {
  std::string path;
  bool executable;
  std::string package;
};

// Every file that `cmake --install` and the packages must hold.
std::vector<InstalledFile> ExpectedFiles();

// The Debian packages the build makes: the programs, the shared library, the development files.
inline const std::vector<std::string> kPackages = {"quillet", "libquillet-host1",
                                                   "libquillet-host-dev"};

// Installed paths of the programs the tests run.
std::string ConvertProgram();    // ${bindir}/quillet-convert
std::string ModuleProgram();     // ${libexecdir}/quillet/QuilletModule
std::string InstallerProgram();  // ${libexecdir}/quillet/PDFConverter/install

// A private print server and folders of the test's own for what the installer makes outside
// the installed tree (backend, driver plugin copy, listener folders) and for a home.
class PrivatePrintSystem {
 public:
  PrivatePrintSystem();

  // Starts the server; false when it does not come up (see cupsd().ErrorLog()).
  bool Start() { return cupsd_.Start(); }
  const quillet_test::PrivateCupsd& cupsd() const { return cupsd_; }
  // "NAME=value" entries for the installer, the module, quillet-convert and the scripts.
  const std::vector<std::string>& environment() const { return environment_; }
  // Where the installer copies the driver plugin.
  const std::string& driverDir() const { return driverDir_; }
  // The installer's log there.
  std::string InstallLog() const;
  // The queues whose device is the quillet backend, by `lpstat -v`.
  std::vector<std::string> QuilletQueues() const;

 private:
  quillet_test::TempDir dir_;
  quillet_test::PrivateCupsd cupsd_;
  std::string driverDir_;
  std::vector<std::string> environment_;
};

// Why an installed tree cannot run conversions here ("" when it can): no cupsd, or not root
// (the installer needs root, and the module asks pkexec or sudo otherwise).
std::string WhyNoConversion();

// The text of a PDF by pdftotext, or "" when it cannot be read.
std::string PdfText(const std::string& pdf);

}  // namespace quillet_install_test
