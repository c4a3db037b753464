#include "install_layout.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quillet_install_test {

// The printer's files are at the places the print server and the PPD name, each with a link
// beside the installer (cmake/Packaging.cmake).
std::vector<InstalledFile> ExpectedFiles() {
  const std::string printer = QUILLET_INSTALL_PRINTERDIR;
  const std::string serverBin = QUILLET_INSTALL_CUPS_SERVERBIN;
  const std::string driverDir = QUILLET_INSTALL_DRIVERDIR;
  const std::string lib = QUILLET_INSTALL_LIBDIR;
  const std::string tool = "quillet", library = "libquillet-host1", dev = "libquillet-host-dev";
  return {
      {QUILLET_INSTALL_BINDIR "/quillet-convert", true, tool},
      {QUILLET_INSTALL_BINDIR "/quillet-worker", true, tool},
      {QUILLET_INSTALL_SYSTEMD_UNITDIR "/quillet-worker@.service", false, tool},
      {QUILLET_INSTALL_MODULEDIR "/QuilletModule", true, tool},
      {printer + "/install", true, tool},
      {printer + "/quillet-render", true, tool},
      {printer + "/quillet-backend", true, tool},
      {printer + "/libquillet-driver.so", false, tool},
      {printer + "/libquillet-layout.so", false, tool},
      {printer + "/quillet-texttopdf", true, tool},
      {printer + "/corvane-pdf.ppd", false, tool},
      {printer + "/quillet.types", false, tool},
      {serverBin + "/backend/quillet", true, tool},
      {serverBin + "/filter/quillet-texttopdf", true, tool},
      {QUILLET_INSTALL_CUPS_TYPES_DIR "/quillet.types", false, tool},
      {driverDir + "/libquillet-driver.so", false, tool},
      {driverDir + "/libquillet-layout.so", false, tool},
      {QUILLET_INSTALL_DATADIR "/ppd/quillet/corvane-pdf.ppd", false, tool},
      {QUILLET_INSTALL_MANDIR "/man1/quillet-convert.1.gz", false, tool},
      {QUILLET_INSTALL_MANDIR "/man1/quillet-worker.1.gz", false, tool},
      {QUILLET_INSTALL_MANDIR "/man8/QuilletModule.8.gz", false, tool},
      {QUILLET_INSTALL_DATADIR "/bash-completion/completions/quillet-convert", false, tool},
      {QUILLET_INSTALL_DATADIR "/doc/quillet/copyright", false, tool},
      {QUILLET_INSTALL_DATADIR "/doc/quillet/changelog.Debian.gz", false, tool},
      {lib + "/libquillet-host.so.1", false, library},
      {QUILLET_INSTALL_DATADIR "/doc/libquillet-host1/copyright", false, library},
      {lib + "/libquillet-host.so", false, dev},
      {lib + "/libquillet-host.a", false, dev},
      {lib + "/pkgconfig/quillet-host.pc", false, dev},
      {lib + "/cmake/quillet-host/quillet-hostConfig.cmake", false, dev},
      {lib + "/cmake/quillet-host/quillet-hostConfigVersion.cmake", false, dev},
      {lib + "/cmake/quillet-host/quillet-hostTargets.cmake", false, dev},
      {QUILLET_INSTALL_INCLUDEDIR "/quillet/host.h", false, dev},
      {QUILLET_INSTALL_DATADIR "/doc/libquillet-host-dev/copyright", false, dev},
  };
}

std::string ConvertProgram() {
  return QUILLET_INSTALL_BINDIR "/quillet-convert";
}
std::string ModuleProgram() {
  return QUILLET_INSTALL_MODULEDIR "/QuilletModule";
}
std::string InstallerProgram() {
  return QUILLET_INSTALL_PRINTERDIR "/install";
}

// Both initializers read dir_ or cupsd_, so those members must stay declared first in the class.
PrivatePrintSystem::PrivatePrintSystem()
    : driverDir_(dir_.path() + "/lib"),
      environment_(quillet_test::PrivateInstallEnvironment(cupsd_, dir_.path())) {}

std::string PrivatePrintSystem::InstallLog() const {
  std::ifstream log(dir_.path() + "/log/install.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

std::vector<std::string> PrivatePrintSystem::QuilletQueues() const {
  // The C locale keeps lpstat's words untranslated, as the match on "device for " needs.
  const quillet_test::ChildResult devices =
      cupsd_.RunClient("/usr/bin/lpstat", {"-v"}, {"LC_ALL=C"});
  std::vector<std::string> queues;
  std::istringstream lines(devices.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string head = "device for ";
    // "device for Corvane_PDF_Printer-1: quillet:/x" has this colon at 32, so 32 - 11 = 21
    // characters remain: "Corvane_PDF_Printer-1".
    const std::size_t colon = line.find(": quillet:");
    if (line.rfind(head, 0) == 0 && colon != std::string::npos)
      queues.push_back(line.substr(head.size(), colon - head.size()));
  }
  return queues;
}

std::string WhyNoConversion() {
  if (!quillet_test::PrivateCupsd::Installed())
    return "cupsd is not installed";
  if (::geteuid() != 0)
    return "the printer's installer needs root";
  return "";
}

std::string PdfText(const std::string& pdf) {
  const quillet_test::ChildResult text = quillet_test::RunChild("/usr/bin/pdftotext", {pdf, "-"});
  return text.exitStatus == 0 ? text.out : "";
}

}  // namespace quillet_install_test
