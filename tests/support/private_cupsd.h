// A CUPS scheduler of the test's own: its configuration, socket, spool, logs, cache, state and
// server-bin folder all live in one temporary folder, and clients reach it through CUPS_SERVER.
// Nothing of the machine's CUPS set-up is read or changed. Besides the scheduler's own default
// policy it has CUPS's stock operation policy "authenticated" (printer-op-policy=authenticated).
//
//   PrivateCupsd cupsd;
//   if (!PrivateCupsd::Installed()) GTEST_SKIP() << "cupsd is not installed";
//   cupsd.AddBackend("quillet", script);           // before Start
//   ASSERT_TRUE(cupsd.Start()) << cupsd.ErrorLog();
//   ASSERT_TRUE(cupsd.AddQueue("Q", "Description", "quillet:/", ppdPath));
//   cupsd.UseInThisProcess();                       // libcups of the test talks to it
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace quillet_test {

class PrivateCupsd {
 public:
  // Lays out the folders and the configuration; the scheduler is not started yet.
  PrivateCupsd();
  // Stops the scheduler (and with it every job's filters and backend).
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // Whether cupsd and the CUPS client programs the fixture uses are installed.
  static bool Installed();

  // Puts a backend program into the scheduler's backend folder, root-owned; CUPS runs mode
  // 0700 backends as root and others as its unprivileged user. May be called after Start too.
  std::string AddBackend(const std::string& name, const std::string& content, int mode = 0700);
  // A backend program for the URI scheme `scheme` that keeps each job's document as
  // <spool folder>/received-<job>, whole before it has that name.
  static std::string KeepingBackend(const std::string& scheme);
  // The file a keeping backend made of the job, once it is there; "" when it did not come within
  // `seconds`.
  std::string AwaitReceived(int job, int seconds = 60) const;
  // Adds an environment variable for the scheduler's filters and backends (before Start).
  void SetEnv(const std::string& name, const std::string& value);
  // The scheduler's LogLevel (before Start): "debug" unless told, so that a failing test shows
  // all; a benchmark takes the level of a server as installed ("warn").
  void SetLogLevel(const std::string& level) { logLevel_ = level; }

  // Whether cupsd.conf has the stock "authenticated" policy (before Start; it has by default).
  void SetAuthenticatedPolicy(bool present) { authenticatedPolicy_ = present; }

  // Starts cupsd and waits until it accepts connections; false when it does not come up.
  bool Start();
  // Stops cupsd; Start may be called again afterwards.
  void Stop();
  bool running() const { return pid_ > 0; }

  // The value of CUPS_SERVER that selects this scheduler (the path of its socket).
  const std::string& server() const { return socket_; }
  // "CUPS_SERVER=<socket>", for ChildOptions::extraEnvironment.
  std::string ServerEnvironment() const { return "CUPS_SERVER=" + socket_; }
  // The scheduler's temporary root folder (its ServerRoot).
  const std::string& root() const { return dir_.path(); }
  // Its ServerBin folder: backend and filter folders of its own; the filter folder links the
  // machine's filters and holds a copy of the built text filter of the PDF printer.
  const std::string& serverBin() const { return serverBin_; }
  // The QUILLET_SPOOL_DIR that its filters and backends get (an empty folder, mode 0755).
  const std::string& spoolDir() const { return spoolDir_; }
  // What cupsd logged so far, for failure messages.
  std::string ErrorLog() const;

  // Points this process's libcups at the scheduler (CUPS_SERVER, and libcups forgets the server
  // and connection it had).
  void UseInThisProcess() const;

  // Runs a CUPS client program (e.g. "/usr/bin/lp") against the scheduler.
  ChildResult RunClient(const std::string& program, const std::vector<std::string>& arguments,
                        std::vector<std::string> extraEnvironment = {}) const;
  // Creates an enabled, accepting queue with the device URI and the PPD ("" for a raw queue);
  // `options` go to lpadmin as they are. False, with lpadmin's words in `error`, on failure.
  bool AddQueue(const std::string& queue, const std::string& description,
                const std::string& deviceUri, const std::string& ppd = "",
                const std::vector<std::string>& options = {}, std::string* error = nullptr) const;
  // Writes a PPD into the scheduler's folder for a queue whose backend gets a PDF of every
  // job, with a `*QuilletDriverFile:` line for each driver file; returns its path.
  std::string WritePpd(const std::string& name, const std::vector<std::string>& driverFiles) const;
  // Submits a file with lp and the extra lp arguments (e.g. {"-H", "hold"}); the job's id, or -1.
  int SubmitJob(const std::string& queue, const std::string& file,
                const std::vector<std::string>& lpArguments = {}) const;

 private:
  void WriteConfiguration();

  TempDir dir_;
  std::string socket_;
  std::string serverBin_;
  std::string spoolDir_;
  std::vector<std::string> environment_;
  std::string logLevel_ = "debug";
  bool authenticatedPolicy_ = true;
  pid_t pid_ = 0;
};

}  // namespace quillet_test
