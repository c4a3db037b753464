// Doubles of every port, for tests of the core's logic.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "support/fake_driver.h"
#include "support/fake_launcher.h"
#include "support/fake_run_loop.h"
#include "support/fake_shared_memory.h"
#include "support/fake_shell.h"

namespace quillet_test {

namespace platform = quillet_core::platform;

// Collects everything written, in order.
class FakeConsole : public platform::Console {
 public:
  void Write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// A clock that moves only when told to.
class ManualClock : public platform::Clock {
 public:
  std::int32_t NowTicks() override { return ticks; }
  std::int32_t ticks = 0;
};

// Files that exist only in the test's table.
class FakeFileProbe : public platform::FileProbe {
 public:
  bool CanOpenForReading(std::u16string_view path) override {
    ++probes;
    return readable.contains(std::u16string(path));
  }
  bool ReadWholeFile(std::string_view utf8Path, std::string& text) override {
    auto it = contents.find(std::string(utf8Path));
    if (it == contents.end())
      return false;
    text = it->second;
    return true;
  }
  std::set<std::u16string> readable;
  std::map<std::string, std::string> contents;
  int probes = 0;
};

class FakeModuleInfo : public platform::ModuleInfo {
 public:
  bool ExecutablePath(std::u16string& path) override {
    path = executablePath;
    return hasPath;
  }
  bool ReadFileVersion(platform::FileVersion& out) override {
    out = version;
    return hasVersion;
  }
  char16_t PathSeparator() const override { return u'/'; }
  std::u16string InstallerFileName() const override { return u"install"; }

  std::u16string executablePath = u"/opt/quillet/QuilletModule";
  bool hasPath = true;
  platform::FileVersion version{std::array<std::uint16_t, 4>{1, 0, 0, 1}};
  bool hasVersion = true;
};

// A spooler whose printers and jobs are sets; a printer may appear after a number of checks.
class FakeSpooler : public platform::Spooler {
 public:
  bool PrinterExists(std::u16string_view printerName) override {
    ++checks;
    if (appearsAfterChecks >= 0 && checks > appearsAfterChecks) {
      printers.insert(std::u16string(printerName));
    }
    return printers.contains(std::u16string(printerName));
  }
  std::unique_ptr<platform::OpenPrinter> Open(std::u16string_view printerName) override {
    ++opens;
    if (!printers.contains(std::u16string(printerName)))
      return nullptr;
    return std::make_unique<Printer>(*this);
  }
  bool DriverDependentFiles(std::u16string_view printerName,
                            std::vector<std::u16string>& files) override {
    if (!driverFilesReadable || !printers.contains(std::u16string(printerName)))
      return false;
    files = driverFiles;
    return true;
  }
  bool ResetUserDefaults(std::u16string_view printerName) override {
    resets.push_back(std::u16string(printerName));
    return resetWorks && printers.contains(std::u16string(printerName));
  }

  std::set<std::u16string> printers;
  int appearsAfterChecks = -1;  // -1: never appears by itself
  int checks = 0;
  std::vector<std::u16string> driverFiles;
  bool driverFilesReadable = true;
  std::set<std::int32_t> jobs;  // the jobs the spooler holds
  int opens = 0;
  int jobQueries = 0;
  std::vector<std::u16string> resets;
  bool resetWorks = true;

 private:
  class Printer : public platform::OpenPrinter {
   public:
    explicit Printer(FakeSpooler& owner) : owner_(owner) {}
    bool JobExists(std::int32_t jobId) override {
      ++owner_.jobQueries;
      return owner_.jobs.contains(jobId);
    }

   private:
    FakeSpooler& owner_;
  };
};

// A double of the per-user settings store.
class FakeUserSettings : public platform::UserSettingsStore {
 public:
  bool EmptyKey(std::u16string_view keyName) override {
    emptied.push_back(std::u16string(keyName));
    return keyExists;
  }
  bool keyExists = true;
  std::vector<std::u16string> emptied;
};

// All doubles together, bundled as the ports of a run.
struct FakePorts {
  FakeConsole console;
  ManualClock clock;
  FakeFileProbe files;
  FakeModuleInfo module;
  FakeSharedMemory sharedMemory;
  FakeSpooler spooler;
  FakeLauncher launcher;
  FakeRunLoop runLoop;
  FakeLibraryLoader loader;
  FakeShell shell;
  FakeUserSettings userSettings;
  platform::Ports ports{console,  clock,   files,  module, sharedMemory, spooler,
                        launcher, runLoop, loader, shell,  userSettings};
};

// Gives the app a private shared region holding its settings, as a run from a configuration
// file has, so that statuses reach a record and their lines are echoed.
template <typename App>
void OpenPrivateRegion(App& app) {
  app.sharedMem.Create();
  app.sharedMem.RunLocked([&] {
    std::memcpy(app.sharedMem.Record(), &app.settings, sizeof app.settings);
    return true;
  });
}

}  // namespace quillet_test
