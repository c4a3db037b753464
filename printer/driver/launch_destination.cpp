#include "launch_destination.h"

#include <stdlib.h>

#include "common/posix/lpoptions_file.h"
#include "cups_job.h"
#include "layout/whole_page_options.h"
#include "pool_member.h"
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
    const std::string random = spool::RandomHex(8);
    name = random.empty() ? "" : member_.queue + "/quillet-" + random;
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
            return quillet_common::posix::WithDestination(text, name, options);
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
  // A file that cannot be edited keeps a line whose secret no claim holds any more: harmless.
  if (!path.empty()) {
    EditLpoptionsFile(
        path,
        [&](std::string_view text, bool& changed) {
          return quillet_common::posix::WithoutDestination(text, name_, changed);
        },
        reason);
  }
  name_.clear();
}

}  // namespace quillet_printer
