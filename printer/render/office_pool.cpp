#include "office_pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "common/posix/user_folders.h"
#include "office_uno_client.h"
#include "warm_office_instance.h"

namespace quillet_printer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a running call's instance is looked at (alive, memory, time).
constexpr auto WATCH_STEP = 50ms;
// How long to wait between attempts to reach a starting suite's pipe.
constexpr auto CONNECT_STEP = 25ms;

// A name no other pipe of this user has: the suite's pipe lives in a folder shared by all.
std::string FreshPipeName(int slot, int generation) {
  std::random_device random;
  char tail[17];
  std::snprintf(tail, sizeof tail, "%08x%08x", random(), random());
  return "quillet-office-" + std::to_string(::getpid()) + "-" + std::to_string(slot) + "-" +
         std::to_string(generation) + "-" + tail;
}

// Makes `folder` (and its parents) private to the user: mode 0700, ours.
bool MakePrivateFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Runs `call` while a watcher looks at the instance: when the time is up, the suite has ended
// or its group holds more than `memoryLimit`, the group is killed (which ends the call, since
// its bridge goes; `gaveUp` tells a call that waits in a loop) and the reason is returned; ""
// when none of that happened. Only the watcher touches the instance while the call runs.
std::string Watched(WarmOfficeInstance& instance, std::chrono::milliseconds limit,
                    std::size_t memoryLimit,
                    const std::function<void(const std::atomic<bool>& gaveUp)>& call) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::atomic<bool> gaveUp{false};
  std::string reason;
  std::thread watcher([&] {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mutex);
    while (!done.wait_for(lock, WATCH_STEP, [&] { return finished; })) {
      if (Clock::now() >= deadline)
        reason = "did not finish within " + std::to_string(limit.count()) + " ms";
      else if (!instance.Running())
        reason = "ended: it " + instance.HowItEnded();
      else if (const std::size_t bytes = instance.MemoryBytes(); bytes > memoryLimit)
        reason = "grew to " + std::to_string(bytes >> 20) + " MiB, past its limit of " +
                 std::to_string(memoryLimit >> 20) + " MiB";
      if (!reason.empty()) {
        gaveUp = true;
        instance.Kill();
        return;
      }
    }
  });
  call(gaveUp);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  watcher.join();
  return reason;
}

}  // namespace

std::string OfficePoolProfileRoot() {
  std::string base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    base = runtime;
  else
    base = quillet_common::posix::CacheFolder();
  if (base.empty())
    return {};
  return base + "/quillet/office-pool-" + std::to_string(::getpid());
}

struct OfficePool::Slot {
  int index = 0;
  int generation = 0;
  bool busy = false;
  int documents = 0;
  WarmOfficeInstance instance;
  OfficeUnoClient client;
};

OfficePool::OfficePool(OfficePoolOptions options) : options_(std::move(options)) {
  if (options_.instances < 1)
    options_.instances = 1;
  profileRoot_ = options_.profileRoot.empty() ? OfficePoolProfileRoot() : options_.profileRoot;
  ownsProfileRoot_ = options_.profileRoot.empty();
  for (int i = 0; i < options_.instances; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->index = i;
  }
}

OfficePool::~OfficePool() {
  for (auto& slot : slots_) {
    slot->client.Disconnect();
    slot->instance.Kill();
  }
  if (ownsProfileRoot_ && !profileRoot_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profileRoot_, ec);
  }
}

int OfficePool::instancesStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

// An idle slot, a running instance's first (it is warm), else the first idle one.
OfficePool::Slot& OfficePool::TakeSlot() {
  std::unique_lock lock(mutex_);
  Slot* found = nullptr;
  idle_.wait(lock, [&] {
    found = nullptr;
    for (auto& slot : slots_) {
      if (slot->busy)
        continue;
      if (slot->client.connected())
        found = slot.get();
      else if (found == nullptr)
        found = slot.get();
      if (found != nullptr && found->client.connected())
        break;
    }
    return found != nullptr;
  });
  found->busy = true;
  return *found;
}

void OfficePool::GiveBack(Slot& slot) {
  {
    std::lock_guard lock(mutex_);
    slot.busy = false;
  }
  idle_.notify_one();
}

OfficePoolResult OfficePool::Convert(const std::string& inputPath, const std::string& outputPath,
                                     const std::string& importFilter) {
  OfficePoolResult result;
  if (profileRoot_.empty() || !MakePrivateFolder(profileRoot_)) {
    result.error = "no private folder for the office profiles (" + profileRoot_ + ")";
    return result;
  }
  Slot& slot = TakeSlot();
  for (int attempt = 1; attempt <= 2 && !result.converted; ++attempt) {
    result.attempts = attempt;
    std::string error;
    std::string breach;
    // A fresh instance when there is none (first use, killed, recycled).
    if (!slot.client.connected() || !slot.instance.Running()) {
      slot.client.Disconnect();
      slot.instance.Kill();
      slot.documents = 0;
      ++slot.generation;
      WarmOfficeStart start;
      start.command = options_.command;
      start.pipeName = FreshPipeName(slot.index, slot.generation);
      start.profileFolder =
          profileRoot_ + "/" + std::to_string(slot.index) + "-" + std::to_string(slot.generation);
      if (!slot.instance.Start(start, error)) {
        result.error = error;
        break;  // the program cannot be started at all: another try would do the same
      }
      {
        std::lock_guard lock(mutex_);
        ++started_;
      }
      const std::string pipe = slot.instance.pipeName();
      breach = Watched(slot.instance, options_.startLimit, options_.memoryLimit,
                       [&](const std::atomic<bool>& gaveUp) {
                         while (!slot.client.Connect(pipe, error) && !gaveUp)
                           std::this_thread::sleep_for(CONNECT_STEP);
                       });
      if (!breach.empty() || !slot.client.connected()) {
        result.error = "the office suite did not start: it " +
                       (breach.empty() ? slot.instance.HowItEnded() : breach);
        slot.client.Disconnect();
        slot.instance.Kill();
        continue;
      }
    }
    bool converted = false;
    breach = Watched(
        slot.instance, options_.documentLimit, options_.memoryLimit, [&](const std::atomic<bool>&) {
          converted = slot.client.ConvertToPdf(inputPath, outputPath, importFilter, error);
        });
    if (converted && breach.empty()) {
      result.converted = true;
      result.error.clear();
      if (++slot.documents >= options_.documentsPerInstance) {
        slot.client.Disconnect();
        slot.instance.Kill();
      }
      break;
    }
    if (breach.empty() && slot.client.connected() && slot.instance.Running()) {
      result.error = error;  // the suite answered: it cannot convert this document
      break;
    }
    result.error = breach.empty() ? error : "the office suite " + breach;
    slot.client.Disconnect();
    slot.instance.Kill();
  }
  GiveBack(slot);
  return result;
}

}  // namespace quillet_printer
