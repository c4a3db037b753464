#include "support/installed_printer.h"

#include <filesystem>

namespace quillet_test {

InstalledPrinter::InstalledPrinter() {
  if (!PrivateCupsd::Installed() || !cupsd_.Start())
    return;
  const std::string home = dir_.path() + "/home";
  const std::string lib = dir_.path() + "/lib";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(lib);
  environment_ = {cupsd_.ServerEnvironment(),
                  "CUPS_SERVERBIN=" + cupsd_.serverBin(),
                  "QUILLET_SPOOL_DIR=" + cupsd_.spoolDir(),
                  "QUILLET_LIBDIR=" + lib,
                  "HOME=" + home,
                  "XDG_CONFIG_HOME=" + home + "/.config"};
  const ChildResult install = RunChild(TestEnv("QUILLET_TEST_BIN_DIR") + "/PDFConverter/install",
                                       {"/s", PDF_PRINTER_NAME}, WithEnvironment(environment_));
  installed_ = install.exitStatus == 0;
  installLog_ = install.out + install.err;
}

std::string InstalledPrinter::why() const {
  if (!PrivateCupsd::Installed())
    return "cupsd is not installed";
  return "installer: " + installLog_ + "\ncupsd: " + cupsd_.ErrorLog();
}

}  // namespace quillet_test
