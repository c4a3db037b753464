/*
 * Joins directory macros set by the build into the absolute paths that the install tests expect,
 * and reads results back through lpstat and pdftotext. The paths carry no scratch root, so a test
 * puts its own root in front before it opens or runs one. A conversion test asks WhyNoConversion
 * first and skips on a non-empty answer, then starts a PrivatePrintSystem and passes its
 * environment to the programs it runs.
 */
#include "install_layout.h"

#include <unistd.h>

#include <sstream>

namespace quillet_install_test {

// The printer's own filters (cmake/Packaging.cmake lists them) belong beside the installer too.
std::vector<InstalledFile> ExpectedFiles() {
  const std::string printer = QUILLET_INSTALL_PRINTERDIR;
  const std::string lib = QUILLET_INSTALL_LIBDIR;
  // Each path must start with '/', because the package test swaps that first character for "./" to
  // match dpkg-deb's listing.
  return {
      {QUILLET_INSTALL_BINDIR "/quillet-convert", true},
      {QUILLET_INSTALL_MODULEDIR "/QuilletModule", true},
      {printer + "/install", true},
      {printer + "/quillet-backend", true},
      {printer + "/libquillet-driver.so", false},
      {printer + "/libquillet-layout.so", false},
      {printer + "/corvane-pdf.ppd", false},
      {lib + "/libquillet-host.a", false},
      {lib + "/pkgconfig/quillet-host.pc", false},
      {lib + "/cmake/quillet-host/quillet-hostConfig.cmake", false},
      {lib + "/cmake/quillet-host/quillet-hostConfigVersion.cmake", false},
      {lib + "/cmake/quillet-host/quillet-hostTargets.cmake", false},
      {QUILLET_INSTALL_INCLUDEDIR "/quillet/host.h", false},
      {QUILLET_INSTALL_MANDIR "/man1/quillet-convert.1.gz", false},
      {QUILLET_INSTALL_MANDIR "/man8/QuilletModule.8.gz", false},
      {QUILLET_INSTALL_DATADIR "/bash-completion/completions/quillet-convert", false},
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
