/*
 * Starts a private scheduler and runs the installer against it, with an environment that keeps the
 * installer's folders and home inside one temporary folder. The constructor does both steps and
 * keeps the outcome for ready() and why().
 */
#include "support/installed_printer.h"

#include <filesystem>

namespace quillet_test {

std::vector<std::string> PrivateInstallEnvironment(const PrivateCupsd& cupsd,
                                                   const std::string& folder) {
  const std::string home = folder + "/home";
  const std::string lib = folder + "/lib";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(lib);
  return {cupsd.ServerEnvironment(),
          "CUPS_SERVERBIN=" + cupsd.serverBin(),
          "QUILLET_CUPS_TYPES_DIR=" + folder + "/mime",
          "QUILLET_SPOOL_DIR=" + cupsd.spoolDir(),
          "QUILLET_LIBDIR=" + lib,
          "QUILLET_LOG_DIR=" + folder + "/log",
          "HOME=" + home,
          "XDG_CONFIG_HOME=" + home + "/.config"};
}

InstalledPrinter::InstalledPrinter(const std::string& logLevel) {
  // Must come before Start(), which writes the level into cupsd.conf.
  cupsd_.SetLogLevel(logLevel);
  // Leaving here keeps installed_ false and environment_ empty.
  if (!PrivateCupsd::Installed() || !cupsd_.Start())
    return;
  environment_ = PrivateInstallEnvironment(cupsd_, dir_.path());
  const ChildResult install = RunChild(TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/install",
                                       {"/s", PDF_PRINTER_NAME}, WithEnvironment(environment_));
  installed_ = install.exitStatus == 0;
  installLog_ = install.out + install.err;
}

std::string InstalledPrinter::why() const {
  if (!PrivateCupsd::Installed())
    return "cupsd is not installed";
  // The installer part is empty when the scheduler did not start, as the installer was then not
  // run.
  return "installer: " + installLog_ + "\ncupsd: " + cupsd_.ErrorLog();
}

}  // namespace quillet_test
