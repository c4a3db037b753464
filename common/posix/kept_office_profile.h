// A profile folder that the office suite keeps between runs. A suite that starts with a profile
// it made before starts about a fifth sooner than one that must make its profile first (0.8 s
// against 1.0 s for a one-page document here).
//
// The profiles are in the user's cache folder, <cache>/quillet/office-profiles/<n> for n = 1 to
// KEPT_OFFICE_PROFILES, each used by one run at a time: the run holds an exclusive lock on
// <n>.lock beside it (the suite hands a second start with a profile over to the first one that
// has it open, so two runs must never share one). The user's own profile of the suite is never
// read or changed.
#pragma once

#include <string>

#include "common/posix/unique_fd.h"

namespace quillet_common::posix {

// As many runs at once keep their profiles; a run beyond them makes a private one.
inline constexpr int KEPT_OFFICE_PROFILES = 4;

class KeptOfficeProfile {
 public:
  KeptOfficeProfile() = default;

  // Takes a profile that no other run holds. An empty one (path() "") when there is no cache
  // folder to keep profiles in (no home folder, or the folder is not a folder of this user's),
  // or when every one is held.
  static KeptOfficeProfile Take();

  // The profile's folder, which the suite fills on its first run; "" for an empty one.
  const std::string& path() const { return path_; }

  // Removes what the profile holds, so that the next run makes it afresh: after a run that
  // failed with it, since a suite ended while writing its profile can leave it broken.
  void Discard();

 private:
  std::string path_;
  UniqueFd hold_;
};

}  // namespace quillet_common::posix
