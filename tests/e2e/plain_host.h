// Whole conversions for a host that knows only the region's layout and the module's command
// line: the SDK stand-in makes the objects with plain shm_open under a mode and umask of its own,
// starts the module as such a host may, and reads the record back. The real module, installer,
// driver plugin and backend on a private print server, with a home of the test's own whose
// mailcap gives a made-up type ("qdoc") the print command a case needs.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/sample_pdf.h"

namespace quillet_test {

class PlainHost {
 public:
  bool ready() const { return printer_.ready(); }
  std::string why() const { return printer_.why(); }
  const InstalledPrinter& printer() const { return printer_; }

  // Gives files of the type "qdoc" a print command that runs `script` in sh ($1 the file; a
  // mailcap field cannot hold the ';' of a script).
  void PrintQdocWith(const std::string& script) const {
    Home(".mime.types", "application/x-quillet-qdoc qdoc\n");
    Home("print.sh", script + "\n");
    Home(".mailcap", "application/x-quillet-qdoc; true; print=sh \"$HOME/print.sh\" %s\n");
    // A folder of the user's own for the driver's preset of the queue.
    std::filesystem::create_directories(printer_.files().path() + "/home/.cups");
    ::chmod((printer_.files().path() + "/home/.cups").c_str(), 0700);
  }

  // Converts a one-page PDF named `name` with LaunchProcessToPrint through the stand-in and its
  // `args`; what it printed (the module's lines, its exit, the record) and its exit status.
  ChildResult Convert(const std::string& name, const std::vector<std::string>& args,
                      int timeoutSeconds = 60) const {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    const std::string input = printer_.files().Write(name, MakePdf(1));
    std::vector<std::string> all = {
        "--module=" + bin + "/QuilletModule", std::string("--printer=") + PDF_PRINTER_NAME,
        "--input=" + input, "--output=" + printer_.files().path() + "/" + name + ".pdf",
        "--method=2"};
    all.insert(all.end(), args.begin(), args.end());
    return RunChild(bin + "/sdk_standin", all,
                    WithEnvironment(printer_.environment(), timeoutSeconds));
  }

  // The CUPS client or admin program `program` against the private server.
  ChildResult Client(const std::string& program, const std::vector<std::string>& args) const {
    return printer_.cupsd().RunClient(program, args);
  }

 private:
  void Home(const std::string& name, const std::string& content) const {
    printer_.files().Write("home/" + name, content);
  }

  InstalledPrinter printer_;
};

// A run that ended as one whose job became the PDF: Done, exit 0, status 3 in the record.
inline testing::AssertionResult EndedDone(const ChildResult& run) {
  if (run.exitStatus == 0 && run.out.find("Quillet Status: Done, JobID: ") != std::string::npos &&
      run.out.find("sdk: module exit 0\n") != std::string::npos &&
      run.out.find("sdk: record magic=CORV status=3 ") != std::string::npos) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "exit " << run.exitStatus << "\n" << run.out << run.err;
}

}  // namespace quillet_test
