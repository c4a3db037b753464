#include "platform/posix/run_group_posix.h"

#include <cstdlib>
#include <string>

#include "protocol/run_group.h"

namespace quillet_core::posix {
namespace {

const std::string& VariableName() {
  static const std::string name(quillet_protocol::RUN_GROUP_VARIABLE);
  return name;
}

}  // namespace

RunGroup::RunGroup() {
  if (keeper_.Start() == 0)
    ::setenv(VariableName().c_str(), std::to_string(keeper_.group()).c_str(), 1);
  else
    ::unsetenv(VariableName().c_str());
}

pid_t RunGroupOfThisProcess() {
  return quillet_protocol::RunGroupFromText(std::getenv(VariableName().c_str()));
}

}  // namespace quillet_core::posix
