// standin_module: plays the module's side of the shared region for the host's tests.
//
// Started as the module is ("--config-id=NAME", or "--config-file=FILE" for a private region
// of its own), it opens the region and runs a script of steps separated by ';' or line ends.
// The script is the value of QUILLET_STANDIN_SCRIPT, else the content of the record's input
// file (so each document of a batch can behave differently); an empty script is the happy run
// "status:ReadyToPrint;pages:1:1;pdf;status:Done:1:1".
//
// Steps:
//   status:S[:JOB:PAGES]  write status S (a name or number), and job and pages when given, under
//                         the lock; echo "Quillet Status: ..." as the module does (S > 1)
//   pages:JOB:N           N page statuses (Info) for JOB, 1..N pages
//   say:TEXT / err:TEXT   a line on stdout / stderr
//   flood:BYTES           while holding the lock, write BYTES bytes of lines to stdout
//   lock / unlock         take / release the lock and keep it in between
//   sleep:MS              sleep
//   await:PATH            sleep until PATH exists
//   pdf[:PAGES]           write a small PDF to the record's output file
//   text:TEXT             write TEXT (not a PDF) to the record's output file
//   copy:PATH             copy the file PATH (a real PDF, say) to the record's output file
//   touch:PATH            create an empty file (a marker that the module ran)
//   dump                  print "standin: KEY=VALUE" for the config id and every record field
//   exit:CODE             exit with CODE (-1 gives 255)
//   segv / kill / stop    die by SIGSEGV / SIGKILL, or stop itself (SIGSTOP)
//   ignore-term           ignore SIGTERM
//   handle-term:CODE      on SIGTERM print "Quillet Status: Cancelled" and exit with CODE
//   wait                  sleep until a signal ends the process
// At the end of the script it exits with 0.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_conversion.h"
#include "platform/posix/shared_memory_posix.h"
#include "protocol/module_settings.h"
#include "settings/config_file.h"
#include "settings/shared_mem.h"

namespace {

using quillet_protocol::ModuleSettings;

constexpr std::size_t kRecordOffset = sizeof(quillet_protocol::SharedMemHeader);

const char* const kStatusNames[] = {"StatusNone", "Info",      "ReadyToPrint",     "Done",
                                    "Error",      "Cancelled", "InactivityTimeout"};

// Writes all of `text` to a descriptor.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int g_termExitCode = 0;

// SIGTERM handled the way a module that ends cleanly on it would.
void OnTerm(int) {
  const char line[] = "Quillet Status: Cancelled\n";
  // Nothing is left to do in a handler about a console that takes no more.
  [[maybe_unused]] const ssize_t written = ::write(1, line, sizeof line - 1);
  ::_exit(g_termExitCode);
}

class Standin {
 public:
  // Opens the region named on the command line; false (with the module's line) on failure.
  bool Open(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg.starts_with("--config-id=")) {
        configId_ = std::string(arg.substr(12));
      } else if (arg.starts_with("--config-file=")) {
        configFile_ = std::string(arg.substr(14));
      } else {
        WriteAll(1, "Quillet Error: Unknown paramater '" + std::string(arg) + "'.\n");
        std::exit(255);
      }
    }
    if (!configId_.empty())
      return OpenShared();
    if (!configFile_.empty())
      return CreatePrivate();
    WriteAll(1, "not a standalone program\n");
    std::exit(255);
  }

  // Ends the process after releasing the objects (a private region is removed with them).
  [[noreturn]] void Exit(int code) {
    lock_.reset();
    region_.reset();
    std::exit(code);
  }

  // Runs the script to its end.
  void Run() {
    std::string script;
    if (const char* env = std::getenv("QUILLET_STANDIN_SCRIPT")) {
      script = env;
    } else {
      std::ifstream in(Field(record_.inputFile));
      script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (script.find_first_not_of(" \n\t;") == std::string::npos)
      script = "status:ReadyToPrint;pages:1:1;pdf;status:Done:1:1";
    std::string step;
    for (char c : script + ";") {
      if (c == ';' || c == '\n') {
        const std::size_t a = step.find_first_not_of(" \t");
        if (a != std::string::npos)
          Step(step.substr(a));
        step.clear();
      } else {
        step += c;
      }
    }
  }

 private:
  static std::string Field(const char16_t (&field)[quillet_protocol::SETTINGS_STRING_UNITS]) {
    return quillet_common::WideToUtf8(quillet_protocol::FieldText(field));
  }

  bool OpenShared() {
    // The region's mode, seen by its name before the region is opened: the host removes the
    // names as soon as the module holds both objects.
    std::string name = configId_;
    if (!name.starts_with("/"))
      name = "/" + name;
    struct stat info {};
    if (::stat(("/dev/shm" + name).c_str(), &info) == 0)
      regionMode_ = static_cast<int>(info.st_mode & 0777);
    region_ = shm_.OpenRegion(quillet_common::Utf8ToWide(configId_),
                              quillet_protocol::SHARED_REGION_SIZE);
    if (region_ == nullptr) {
      WriteAll(1,
               "Quillet Error: Failed to open memory map for communutation (or config) using the "
               "provided id '" +
                   configId_ + "'.\n");
      std::exit(254);
    }
    quillet_core::platform::GuidBytes guid{};
    std::memcpy(guid.data(), region_->Bytes().data(), guid.size());
    lock_ = shm_.OpenLock(u"atMemMapMutex_" + quillet_protocol::GuidText(guid), false, {});
    if (lock_ == nullptr || !lock_->Acquire()) {
      WriteAll(1, "Quillet Error: Failed to get settings from shared memory.\n");
      std::exit(254);
    }
    std::memcpy(&record_, region_->Bytes().data() + kRecordOffset, sizeof record_);
    lock_->Release();
    return true;
  }

  bool CreatePrivate() {
    record_ = quillet_protocol::DefaultModuleSettings();
    std::ifstream in(configFile_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
      WriteAll(1, "Error: Failed to open config file " + configFile_ + "\n");
      std::exit(254);
    }
    quillet_protocol::ApplyConfigJson(record_, text);
    quillet_core::platform::GuidBytes guid{};
    shm_.NewGuid(guid);
    const std::u16string text16 = quillet_protocol::GuidText(guid);
    region_ = shm_.CreateRegion(u"atMemMap_" + text16, quillet_protocol::SHARED_REGION_SIZE, {});
    lock_ = shm_.OpenLock(u"atMemMapMutex_" + text16, true, {});
    if (region_ == nullptr || lock_ == nullptr)
      std::exit(254);
    std::memcpy(region_->Bytes().data(), guid.data(), guid.size());
    std::memcpy(region_->Bytes().data() + kRecordOffset, &record_, sizeof record_);
    return true;
  }

  // Takes the lock unless the script already holds it.
  void Lock() {
    if (!holding_)
      lock_->Acquire();
  }
  void Unlock() {
    if (!holding_)
      lock_->Release();
  }

  void WriteInt(std::size_t fieldOffset, std::int32_t value) {
    std::memcpy(region_->Bytes().data() + kRecordOffset + fieldOffset, &value, sizeof value);
  }

  static int StatusValue(const std::string& text) {
    for (int i = 0; i < 7; ++i) {
      if (text == kStatusNames[i])
        return i;
    }
    return std::atoi(text.c_str());
  }

  void SetStatus(int status, bool withJob, int job, int pages) {
    Lock();
    WriteInt(offsetof(ModuleSettings, status), status);
    if (withJob) {
      WriteInt(offsetof(ModuleSettings, jobId), job);
      WriteInt(offsetof(ModuleSettings, pagesPrinted), pages);
    }
    if (status > 1) {
      const std::string name = status < 7 ? kStatusNames[status] : std::to_string(status);
      if (withJob) {
        WriteAll(1, "Quillet Status: " + name + ", JobID: " + std::to_string(job) +
                        ", Pages printed: " + std::to_string(pages) + "\n");
      } else {
        WriteAll(1, "Quillet Status: " + name + "\n");
      }
    }
    Unlock();
  }

  void WritePdf(int pages) {
    std::ofstream out(Field(record_.outputFile), std::ios::binary | std::ios::trunc);
    out << "%PDF-1.4\n% quillet stand-in, " << pages << " pages\n%%EOF\n";
  }

  void Dump() {
    const ModuleSettings& r = record_;
    std::ostringstream s;
    s << "standin: config-id=" << configId_ << "\n"
      << "standin: input-file=" << Field(r.inputFile) << "\n"
      << "standin: output-file=" << Field(r.outputFile) << "\n"
      << "standin: printer-name=" << Field(r.printerName) << "\n"
      << "standin: printing-method=" << r.printingMethod << "\n"
      << "standin: get-output-pdf-inmemory=" << int(r.getOutputPdfInmemory) << "\n"
      << "standin: embed-standard-fonts=" << int(r.embedStandardFonts) << "\n"
      << "standin: convert-hyperlinks=" << int(r.convertHyperlinks) << "\n"
      << "standin: colors-to-grayscale=" << int(r.colorsToGrayscale) << "\n"
      << "standin: page-width-mmby10=" << r.pageWidthMmby10 << "\n"
      << "standin: page-height-mmby10=" << r.pageHeightMmby10 << "\n"
      << "standin: page-margin-horizontal-mmby10=" << r.pageMarginHorizontalMmby10 << "\n"
      << "standin: page-margin-vertical-mmby10=" << r.pageMarginVerticalMmby10 << "\n"
      << "standin: page-orientation=" << r.pageOrientation << "\n"
      << "standin: scale-option=" << r.scaleOption << "\n"
      << "standin: scale-percentage=" << r.scalePercentage << "\n"
      << "standin: scale-rows=" << r.scaleRows << "\n"
      << "standin: scale-columns=" << r.scaleColumns << "\n"
      << "standin: magic=" << std::string(r.magic, 4) << "\n";
    if (!configId_.empty()) {
      if (regionMode_ >= 0)
        s << "standin: region-mode=" << std::oct << regionMode_ << std::dec << "\n";
      s << "standin: region-size=" << region_->Bytes().size() << "\n";
    }
    WriteAll(1, s.str());
  }

  void Step(const std::string& step) {
    const std::size_t colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
    std::vector<std::string> args;
    {
      std::stringstream in(rest);
      std::string a;
      while (std::getline(in, a, ':'))
        args.push_back(a);
    }
    const auto arg = [&](std::size_t i) {
      return i < args.size() ? std::atoi(args[i].c_str()) : 0;
    };
    if (name == "status") {
      SetStatus(StatusValue(args.empty() ? "" : args[0]), args.size() >= 3, arg(1), arg(2));
    } else if (name == "pages") {
      for (int p = 1; p <= arg(1); ++p)
        SetStatus(1, true, arg(0), p);
    } else if (name == "say") {
      WriteAll(1, rest + "\n");
    } else if (name == "err") {
      WriteAll(2, rest + "\n");
    } else if (name == "flood") {
      Lock();
      const std::string line(63, 'x');
      for (long done = 0; done < std::atol(rest.c_str()); done += 64)
        WriteAll(1, line + "\n");
      Unlock();
    } else if (name == "lock") {
      lock_->Acquire();
      holding_ = true;
    } else if (name == "unlock") {
      holding_ = false;
      lock_->Release();
    } else if (name == "sleep") {
      ::usleep(static_cast<useconds_t>(arg(0)) * 1000);
    } else if (name == "await") {
      while (::access(rest.c_str(), F_OK) != 0)
        ::usleep(10000);
    } else if (name == "pdf") {
      WritePdf(args.empty() ? 1 : arg(0));
    } else if (name == "text") {
      std::ofstream(Field(record_.outputFile), std::ios::binary | std::ios::trunc) << rest;
    } else if (name == "copy") {
      std::ifstream in(rest, std::ios::binary);
      std::ofstream(Field(record_.outputFile), std::ios::binary | std::ios::trunc) << in.rdbuf();
    } else if (name == "touch") {
      std::ofstream marker(rest);
    } else if (name == "dump") {
      Dump();
    } else if (name == "exit") {
      Exit(arg(0));
    } else if (name == "segv") {
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      std::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
    } else if (name == "kill") {
      ::raise(SIGKILL);
    } else if (name == "stop") {
      ::raise(SIGSTOP);
    } else if (name == "ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
    } else if (name == "handle-term") {
      g_termExitCode = arg(0);
      std::signal(SIGTERM, OnTerm);
    } else if (name == "wait") {
      for (;;)
        ::pause();
    } else {
      WriteAll(2, "standin: unknown step '" + step + "'\n");
      std::exit(100);
    }
  }

  quillet_core::posix::PosixSharedMemory shm_;
  std::unique_ptr<quillet_core::platform::NamedLock> lock_;
  std::unique_ptr<quillet_core::platform::MappedRegion> region_;
  int regionMode_ = -1;  // the region's mode when it was opened; -1 when unknown
  ModuleSettings record_ = quillet_protocol::DefaultModuleSettings();
  std::string configId_;
  std::string configFile_;
  bool holding_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Standin standin;
  if (!standin.Open(argc, argv))
    return 254;
  standin.Run();
  standin.Exit(0);
}
