// OfficePool: warm office suite instances that convert document after document to PDF, several
// at once, and heal themselves.
//
// Up to `instances` suites run, each started when a document finds no idle one, each with its
// own profile and pipe. A document that takes longer than `documentLimit`, or an instance that
// does not start and answer within `startLimit`, ends (crashes) or grows past `memoryLimit`, has
// its instance killed with its whole process group; the document is tried once more on a fresh
// instance and then reported as failed with its reason. A document the suite refuses (it cannot
// open it) fails at once: a fresh instance would refuse it too. An instance is replaced after
// `documentsPerInstance` documents, which keeps a slow leak of the suite's from growing.
//
// Convert may be called from several threads at once; each call waits for an instance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillet_printer {

struct OfficePoolOptions {
  std::vector<std::string>
      command;  // the suite's program ({"soffice"}), and words before its options
  int instances = 2;
  std::chrono::milliseconds documentLimit{std::chrono::minutes(2)};
  std::chrono::milliseconds startLimit{std::chrono::seconds(60)};
  std::size_t memoryLimit = std::size_t{2} << 30;  // bytes, the whole instance's group
  int documentsPerInstance = 200;
  // Where the instances' profiles go (made 0700, removed with the pool); "": the user's runtime
  // folder, else the cache folder (OfficePoolProfileRoot).
  std::string profileRoot;
};

// The folder for one pool's profiles: <$XDG_RUNTIME_DIR or cache>/quillet/office-pool-<pid>;
// "" when the user has neither folder.
std::string OfficePoolProfileRoot();

struct OfficePoolResult {
  bool converted = false;
  std::string error;  // why not
  int attempts = 0;   // instances the document was tried on
};

class OfficePool {
 public:
  explicit OfficePool(OfficePoolOptions options);
  // Kills every instance and removes the profiles.
  ~OfficePool();
  OfficePool(const OfficePool&) = delete;
  OfficePool& operator=(const OfficePool&) = delete;

  // Converts the document at `inputPath` to the PDF `outputPath` (both absolute).
  OfficePoolResult Convert(const std::string& inputPath, const std::string& outputPath,
                           const std::string& importFilter = "");

  // How many instances have been started in all (replacements included).
  int instancesStarted() const;

 private:
  struct Slot;
  Slot& TakeSlot();
  void GiveBack(Slot& slot);

  OfficePoolOptions options_;
  std::string profileRoot_;
  bool ownsProfileRoot_ = false;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int started_ = 0;
};

}  // namespace quillet_printer
