#include "launch_destination.h"

#include <stdlib.h>
#include <unistd.h>

#include "common/posix/lpoptions_file.h"
#include "common/posix/process_start_time.h"
#include "cups_job.h"
#include "layout/whole_page_options.h"
#include "pool_member.h"
#include "preset_instance.h"
#include "protocol/job_stream_spool.h"
#include "protocol/printer_pool.h"
#include "spool/spool_folder.h"

namespace quillet_printer {
namespace {

using quillet_common::posix::EditLpoptionsFile;

const std::string& VariableName() {
  static const std::string name(quillet_protocol::DESTINATION_VARIABLE);
  return name;
}

// A new instance name for this process's preset. Without its own start time (no /proc) the name
// says no run, so that no other run can take the preset for a gone run's.
std::string NewInstance() {
  const std::string random = spool::RandomHex(8);
  if (random.empty())
    return "";
  const std::optional<std::uint64_t> started = quillet_common::posix::ProcessStartTime(::getpid());
  return started ? PresetInstance(::getpid(), *started, random) : "quillet-" + random;
}

// The text without the presets of runs that are gone (killed before they could remove theirs).
std::string WithoutGoneRuns(std::string_view text, bool& changed) {
  return WithoutPresetsOfGoneRuns(text, quillet_common::posix::ProcessStartTime, changed);
}

}  // namespace

std::string LaunchDestinationOptions(const std::string& secret, const LayoutSettings& layout) {
  double width = 0, height = 0;
  PrintableSize(layout, width, height);
  std::string options = std::string(quillet_protocol::SECRET_OPTION) + "=" + secret +
                        " media=" + CupsQueue::MediaFor(width, height);
  // As for the jobs BatchConvert submits: the printable area already leaves the host's margins.
  if (layout.marginHorizontal > 0 || layout.marginVertical > 0)
    options += " page-left=0 page-right=0 page-top=0 page-bottom=0";
  for (const CupsOption& option : kWholePageOptions)
    options.append(" ").append(option.name).append("=").append(option.value);
  return options;
}

bool LaunchDestination::Set(const std::string& queue, const std::string& secret,
                            const LayoutSettings& layout) {
  const std::string path = quillet_common::posix::UserLpoptionsPath();
  const std::string options = LaunchDestinationOptions(secret, layout);
  std::string name = name_;
  if (name.empty() || !quillet_protocol::IsQueueOfPool(member_.queue, queue)) {
    Remove();
    // A preset of a member of the printer's pool of its own (held while the preset lasts), so
    // that the conversion's launches print side by side with other conversions.
    member_ = TakePoolMember(queue);
    const std::string instance = NewInstance();
    name = instance.empty() ? "" : member_.queue + "/" + instance;
  }
  std::string reason;
  // A secret that another user can read is no secret: no preset then.
  if (path.empty() || name.empty() || secret.empty() ||
      !quillet_common::posix::IsLpoptionsWord(member_.queue) ||
      quillet_common::posix::OthersCanReadLpoptions(path) ||
      !EditLpoptionsFile(
          path,
          [&](std::string_view text, bool& changed) {
            changed = true;
            bool ignored = false;
            return quillet_common::posix::WithDestination(WithoutGoneRuns(text, ignored), name,
                                                          options);
          },
          reason)) {
    Remove();
    return false;
  }
  name_ = name;
  ::setenv(VariableName().c_str(), name_.c_str(), 1);
  return true;
}

void LaunchDestination::Remove() {
  member_ = PoolMember{};
  if (name_.empty())
    return;
  const char* named = ::getenv(VariableName().c_str());
  if (named != nullptr && name_ == named)
    ::unsetenv(VariableName().c_str());
  const std::string path = quillet_common::posix::UserLpoptionsPath();
  std::string reason;
  // A file that cannot be edited keeps a line whose secret no claim holds any more: harmless,
  // and the next run that edits the file takes it out.
  if (!path.empty()) {
    EditLpoptionsFile(
        path,
        [&](std::string_view text, bool& changed) {
          bool removedOwn = false, removedGone = false;
          const std::string left =
              quillet_common::posix::WithoutDestination(text, name_, removedOwn);
          std::string result = WithoutGoneRuns(left, removedGone);
          changed = removedOwn || removedGone;
          return result;
        },
        reason);
  }
  name_.clear();
}

}  // namespace quillet_printer
