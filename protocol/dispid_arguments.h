// How many arguments each of the driver control object's methods takes, by DISPID: the one
// table that the driver plugin and the drivers standing in for it check a call against.
#pragma once

#include <cstdint>

#include "protocol/dispids.h"

namespace quillet_protocol::dispid {

// The number of arguments the method `dispid` takes; -1 for a DISPID that is no method.
constexpr int MethodArgumentCount(std::int32_t dispid) {
  switch (dispid) {
    case APPLY_SETTINGS:
    case RESET_SETTINGS:
    case END_SESSION:
      return 0;
    case BEGIN_SESSION:
    case CLAIM_JOBS:
    case BATCH_CONVERT:
    case JOB_FAILURE:
      return 1;
    case JOB_DATA:
      return 3;
    default:
      return -1;
  }
}

}  // namespace quillet_protocol::dispid
