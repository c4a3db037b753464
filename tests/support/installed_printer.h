// A private print server with the PDF printer installed on it by the real installer, and the
// environment that the module, its installer and the CUPS clients of a test run with.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/private_cupsd.h"

namespace quillet_test {

inline constexpr char PDF_PRINTER_NAME[] = "Corvane PDF Printer";
inline constexpr char PDF_PRINTER_QUEUE[] = "Corvane_PDF_Printer";

// "NAME=value" entries that point the installer, the module and the CUPS clients at the
// server and keep them inside `folder`: the server's own server-bin and listener folders, and
// `folder`/lib for the driver plugin's copy and `folder`/home for a home (both made here).
std::vector<std::string> PrivateInstallEnvironment(const PrivateCupsd& cupsd,
                                                   const std::string& folder);

class InstalledPrinter {
 public:
  // Starts the server (at LogLevel `logLevel`) and runs the installer; ready() tells whether
  // both worked.
  explicit InstalledPrinter(const std::string& logLevel = "debug");

  bool ready() const { return installed_; }
  // What went wrong, for a failure message.
  std::string why() const;
  const PrivateCupsd& cupsd() const { return cupsd_; }

  // "NAME=value" entries: the server, the installer's folders, and a home of the test's own
  // (so that no per-user file of the machine's user is read or changed).
  const std::vector<std::string>& environment() const { return environment_; }

  // A fresh folder for a test's files, removed with the printer.
  const TempDir& files() const { return dir_; }

 private:
  TempDir dir_;
  PrivateCupsd cupsd_;
  std::vector<std::string> environment_;
  std::string installLog_;
  bool installed_ = false;
};

}  // namespace quillet_test
