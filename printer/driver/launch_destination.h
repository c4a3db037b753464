// The destination that the commands a conversion launches print to: a preset (a CUPS instance,
// "QUEUE/quillet-<pid>-<start>-<random>" as preset_instance.h makes it, QUEUE a member of the
// printer's pool that the preset holds while it lasts, or the printer's queue) in the user's
// lpoptions file that carries the conversion's secret and the media of its sheet's printable
// area, so that `lp`, `lpr` and any application printing through libcups to $PRINTER send jobs
// that reach this conversion alone, typeset for its sheet at 100 % (see
// printer/spool/job_stream.h).
//
// The driver names it in the module's environment (DESTINATION_VARIABLE), where the shell
// adapter reads it at each launch. It is made when the session claims its user's jobs, written
// again when the page settings change, and removed when the claim or the session ends; the
// module's printer restore at exit removes it too. A run killed outright leaves its preset
// behind: every edit of the file also removes the presets of runs that are gone. The secret goes
// into the file only when no other user can read it there; otherwise no preset is made (the
// launched `lp` still carries the secret as an option, and the media is the queue's).
#pragma once

#include <string>

#include "layout/pdf_layout.h"
#include "pool_member.h"

namespace quillet_printer {

class LaunchDestination {
 public:
  LaunchDestination() = default;
  ~LaunchDestination() { Remove(); }
  LaunchDestination(const LaunchDestination&) = delete;
  LaunchDestination& operator=(const LaunchDestination&) = delete;

  // Writes the preset with `secret` and the sheet of `layout` on a member of the pool of `queue`
  // (a new name the first time) and names it in the environment; false, with nothing named,
  // when it cannot be.
  bool Set(const std::string& queue, const std::string& secret, const LayoutSettings& layout);
  // Takes the preset out of the file and its name out of the environment.
  void Remove();

  // "QUEUE/INSTANCE", or "" while there is none.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  PoolMember member_;
};

// The preset's options: the secret, the media of the printable area, no margins of the text
// filter's own where the host gave margins, and the options that keep CUPS from cutting or
// turning anything.
std::string LaunchDestinationOptions(const std::string& secret, const LayoutSettings& layout);

}  // namespace quillet_printer
