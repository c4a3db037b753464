// sdk_standin: plays the SDK's side of the shared region for the cross-process tests, as a host
// that knows only the region's layout and the module's command line would: plain shm_open,
// mmap and flock, none of the module's or the host library's code.
//
// It creates a region laid out from its options, prints "sdk: region <name>", optionally holds
// the region's lock (or has a helper process die holding it), optionally runs the module with
// "--config-id=<name>", and then reads the record back under the lock and prints it. It removes
// its own objects at the end. Its exit status is the module's, or 100 for a failure of its own.
//
// Options (each "--name=value" or "--flag"):
//   --name=N             region name (default "quillet_sdk_<pid>_<guid>")
//   --config-id=T        the value passed to the module (default: the region name)
//   --region-size=N      bytes of the region (default 2696)
//   --settings-offset=N  --settings-size=N   header fields (defaults 32, 2664)
//   --zero-guid          an all-zero GUID in the header
//   --magic=XXXX         the record's magic (default CORV)
//   --printer=T --input=T --output=T --method=N   record fields
//   --no-terminator      printer-name filled to all 260 units with 'N', no 0
//   --hold-lock-ms=N     hold the lock while the module starts; print "sdk: releasing lock" and
//                        release it after N ms
//   --die-holding-lock=N a helper process takes the lock and is killed after N ms
//   --module=PATH        the module to run; --module-arg=A (repeatable) adds an argument
//   --mode=OCTAL         the mode both objects are created with (default 0600), under
//   --umask=OCTAL        this umask (default: the one inherited)
//   --start=HOW          how the module is started: "direct" (default), "thread" (from a
//                        thread that ends at once), "shell" (sh -c '... &', which does not wait)
//   --stop-with-host     asks the module to end with this process, as our host library does
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/text_conversion.h"
#include "protocol/host_watch.h"
#include "sdk_region.h"

extern char** environ;

namespace {

using quillet_common::Utf8ToWide;
using quillet_common::WideToUtf8;
using quillet_protocol::ModuleSettings;

struct Options {
  std::string name;
  std::string configId;
  std::size_t regionSize = quillet_protocol::SHARED_REGION_SIZE;
  quillet_test::SdkRegionLayout layout;
  bool zeroGuid = false;
  bool noTerminator = false;
  int holdLockMs = -1;
  int dieHoldingLockMs = -1;
  std::string module;
  std::vector<std::string> moduleArgs;
  mode_t mode = 0600;
  int umask = -1;
  std::string start = "direct";
  bool stopWithHost = false;
};

// One named shared-memory object, made or opened as a host would, removed when it goes.
class HostObject {
 public:
  // Creates `name` ("/x") with `mode` (the umask applies), or opens it when it exists and
  // `exclusive` is false.
  bool Open(const std::string& name, mode_t mode, bool exclusive) {
    name_ = name;
    fd_ = ::shm_open(name.c_str(), O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0) | O_CLOEXEC, mode);
    return fd_ >= 0;
  }
  ~HostObject() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::shm_unlink(name_.c_str());
    }
  }
  bool Lock() const { return ::flock(fd_, LOCK_EX) == 0; }
  void Unlock() const { ::flock(fd_, LOCK_UN); }
  int fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
};

// Writes `text` to stdout at once, so that it keeps its place among the module's lines.
void Say(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "sdk_standin: %s\n", why.c_str());
  std::exit(100);
}

// The value of "--key=value" when `arg` is that option.
bool Value(std::string_view arg, std::string_view key, std::string& value) {
  if (arg.size() < key.size() + 3 || arg.substr(0, 2) != "--" || arg.substr(2, key.size()) != key ||
      arg[2 + key.size()] != '=') {
    return false;
  }
  value = std::string(arg.substr(key.size() + 3));
  return true;
}

unsigned long Number(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0')
    Fail("not a number: " + text);
  return value;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string v;
    if (arg == "--zero-guid") {
      o.zeroGuid = true;
    } else if (arg == "--no-terminator") {
      o.noTerminator = true;
    } else if (Value(arg, "name", v)) {
      o.name = v;
    } else if (Value(arg, "config-id", v)) {
      o.configId = v;
    } else if (Value(arg, "region-size", v)) {
      o.regionSize = Number(v);
    } else if (Value(arg, "settings-offset", v)) {
      o.layout.settingsOffset = static_cast<std::uint32_t>(Number(v));
    } else if (Value(arg, "settings-size", v)) {
      o.layout.settingsSize = static_cast<std::uint32_t>(Number(v));
    } else if (Value(arg, "magic", v)) {
      if (v.size() != 4)
        Fail("--magic takes 4 characters");
      std::memcpy(o.layout.record.magic, v.data(), 4);
    } else if (Value(arg, "printer", v)) {
      quillet_protocol::SetFieldText(o.layout.record.printerName, Utf8ToWide(v));
    } else if (Value(arg, "input", v)) {
      quillet_protocol::SetFieldText(o.layout.record.inputFile, Utf8ToWide(v));
    } else if (Value(arg, "output", v)) {
      quillet_protocol::SetFieldText(o.layout.record.outputFile, Utf8ToWide(v));
    } else if (Value(arg, "method", v)) {
      o.layout.record.printingMethod =
          static_cast<std::int32_t>(std::strtol(v.c_str(), nullptr, 0));
    } else if (Value(arg, "hold-lock-ms", v)) {
      o.holdLockMs = static_cast<int>(Number(v));
    } else if (Value(arg, "die-holding-lock", v)) {
      o.dieHoldingLockMs = static_cast<int>(Number(v));
    } else if (Value(arg, "module", v)) {
      o.module = v;
    } else if (Value(arg, "module-arg", v)) {
      o.moduleArgs.push_back(v);
    } else if (Value(arg, "mode", v)) {
      o.mode = static_cast<mode_t>(std::strtoul(v.c_str(), nullptr, 8));
    } else if (Value(arg, "umask", v)) {
      o.umask = static_cast<int>(std::strtoul(v.c_str(), nullptr, 8));
    } else if (Value(arg, "start", v)) {
      if (v != "direct" && v != "thread" && v != "shell")
        Fail("--start takes direct, thread or shell");
      o.start = v;
    } else if (arg == "--stop-with-host") {
      o.stopWithHost = true;
    } else {
      Fail("unknown option " + std::string(arg));
    }
  }
  return o;
}

// Starts `args` with our environment (and the request to stop with us when asked); its
// stdout is ours. The process id, or -1.
pid_t Spawn(std::vector<std::string> args, bool stopWithHost) {
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    environment.emplace_back(*entry);
  if (stopWithHost) {
    environment.push_back(std::string(quillet_protocol::STOP_WITH_HOST_VARIABLE) + "=" +
                          std::to_string(::getpid()));
  }
  std::vector<char*> envp;
  for (std::string& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return -1;
  return pid;
}

// Waits for `pid`; its exit status, or 128 + the signal that ended it.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts the module with the config id and the extra arguments, the way --start says, and
// waits for it; its exit status.
int RunModule(const Options& o, const std::string& configId,
              const std::function<void()>& whileItStarts) {
  std::vector<std::string> args = {o.module, "--config-id=" + configId};
  args.insert(args.end(), o.moduleArgs.begin(), o.moduleArgs.end());
  if (o.start == "shell") {
    // The shell puts the module in the background and ends: the module becomes our child again
    // as its subreaper, and is waited for among our children.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    args.insert(args.begin(), {"/bin/sh", "-c", "\"$@\" &", "sh"});
    const pid_t shell = Spawn(args, o.stopWithHost);
    if (shell < 0)
      Fail("cannot start the shell");
    whileItStarts();
    int result = -1;
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(-1, &status, 0);
      if (ended < 0 && errno == EINTR)
        continue;
      if (ended < 0)
        return result;
      if (ended != shell)
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  pid_t module = -1;
  if (o.start == "thread") {
    // The thread that started the module ends before the module does.
    std::thread([&] { module = Spawn(args, o.stopWithHost); }).join();
  } else {
    module = Spawn(args, o.stopWithHost);
  }
  if (module < 0)
    Fail("cannot start " + o.module);
  whileItStarts();
  return WaitFor(module);
}

// A process of its own that takes the lock, tells us through a pipe, and is killed holding it.
pid_t StartDoomedHolder(const std::string& lockName, int ms) {
  int ready[2];
  if (::pipe(ready) != 0)
    Fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int fd = ::shm_open(lockName.c_str(), O_RDWR, 0);  // a lock description of its own
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
      ::_exit(1);
    const char c = 'H';
    if (::write(ready[1], &c, 1) != 1)
      ::_exit(3);
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    ::raise(SIGKILL);
    ::_exit(2);
  }
  ::close(ready[1]);
  char c = 0;
  const bool held = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!held)
    Fail("the lock holder did not get the lock");
  return pid;
}

// The record's fields as one line, when the record lies inside the region.
std::string DescribeRecord(std::span<const std::byte> bytes, const Options& o) {
  const std::size_t offset = o.layout.settingsOffset;
  if (offset > bytes.size() || bytes.size() - offset < sizeof(ModuleSettings)) {
    return "sdk: record outside the region\n";
  }
  ModuleSettings r;
  std::memcpy(&r, bytes.data() + offset, sizeof r);
  quillet_protocol::TerminateStringFields(r);
  std::string magic;
  for (char c : r.magic)
    magic += (c >= 0x20 && c < 0x7f) ? c : '?';
  return "sdk: record magic=" + magic + " status=" + std::to_string(r.status) +
         " job-id=" + std::to_string(r.jobId) + " pages-printed=" + std::to_string(r.pagesPrinted) +
         " method=" + std::to_string(r.printingMethod) +
         " printer=" + WideToUtf8(quillet_protocol::FieldText(r.printerName)) +
         " input=" + WideToUtf8(quillet_protocol::FieldText(r.inputFile)) +
         " output=" + WideToUtf8(quillet_protocol::FieldText(r.outputFile)) + "\n";
}

// A fresh random GUID, as a host would make one.
quillet_protocol::GuidBytes RandomGuid() {
  quillet_protocol::GuidBytes guid{};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, guid.data(), guid.size()) != static_cast<ssize_t>(guid.size()))
    Fail("no random bytes for the GUID");
  ::close(fd);
  return guid;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.umask >= 0)
    ::umask(static_cast<mode_t>(o.umask));

  quillet_protocol::GuidBytes guid{};
  if (!o.zeroGuid)
    guid = RandomGuid();
  o.layout.guid = guid;
  if (o.noTerminator) {
    std::fill(std::begin(o.layout.record.printerName), std::end(o.layout.record.printerName), u'N');
  }
  const std::string guidText = WideToUtf8(quillet_protocol::GuidText(guid));
  if (o.name.empty())
    o.name = "quillet_sdk_" + std::to_string(::getpid()) + "_" + guidText;
  if (o.configId.empty())
    o.configId = o.name;

  // Both objects are ours: they are removed when main returns.
  HostObject regionObject;
  if (!regionObject.Open("/" + o.name, o.mode, true) ||
      ::ftruncate(regionObject.fd(), static_cast<off_t>(o.regionSize)) != 0) {
    Fail("cannot create the region " + o.name);
  }
  void* address =
      ::mmap(nullptr, o.regionSize, PROT_READ | PROT_WRITE, MAP_SHARED, regionObject.fd(), 0);
  if (address == MAP_FAILED)
    Fail("cannot map the region " + o.name);
  const std::span<std::byte> bytes(static_cast<std::byte*>(address), o.regionSize);
  quillet_test::WriteSdkRegion(bytes, o.layout);
  // The lock is named after the GUID as it stands in the region: a record placed over the
  // header changes it.
  quillet_protocol::GuidBytes written{};
  std::memcpy(written.data(), bytes.data(), std::min(bytes.size(), written.size()));
  const std::string lockName = "/atMemMapMutex_" + WideToUtf8(quillet_protocol::GuidText(written));
  HostObject lock;
  if (!lock.Open(lockName, o.mode, false))
    Fail("cannot open the lock");
  Say("sdk: region " + o.name + "\n");

  pid_t holder = -1;
  if (o.dieHoldingLockMs >= 0)
    holder = StartDoomedHolder(lockName, o.dieHoldingLockMs);
  if (o.holdLockMs >= 0) {
    if (!lock.Lock())
      Fail("cannot take the lock");
    Say("sdk: holding lock\n");
  }

  int result = 0;
  if (!o.module.empty()) {
    result = RunModule(o, o.configId, [&] {
      if (o.holdLockMs >= 0) {
        ::usleep(static_cast<useconds_t>(o.holdLockMs) * 1000);
        Say("sdk: releasing lock\n");  // before the release: the module's lines must follow it
        lock.Unlock();
      }
    });
    Say("sdk: module exit " + std::to_string(result) + "\n");
  } else if (o.holdLockMs >= 0) {
    lock.Unlock();
  }
  if (holder > 0)
    Say("sdk: holder ended " + std::to_string(WaitFor(holder)) + "\n");

  if (!lock.Lock())
    Fail("cannot take the lock to read back");
  Say(DescribeRecord(bytes, o));
  lock.Unlock();
  ::munmap(address, o.regionSize);
  return result;
}
