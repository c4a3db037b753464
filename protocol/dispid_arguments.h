// How each member of the driver control object is called, by DISPID: how many arguments each
// method takes and the type of each property, the one table that the driver plugin and the
// drivers standing in for it check a call against.
#pragma once

#include <cstdint>
#include <optional>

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

// The type of a property's value: I2 and I4 numbers, Text a BSTR, Bool a VARIANT_BOOL.
enum class PropertyType { I2, I4, Text, Bool };

// The type of the property `dispid`; nothing for a DISPID that is no property.
constexpr std::optional<PropertyType> PropertyTypeOf(std::int32_t dispid) {
  switch (dispid) {
    case PAPER_CODE:
    case ORIENTATION:
    case MARGIN_HORIZONTAL:
    case MARGIN_VERTICAL:
    case SCALE_ROWS:
    case SCALE_COLUMNS:
    case FIT_PAPER_CODE:
      return PropertyType::I2;
    case PAPER_WIDTH:
    case PAPER_HEIGHT:
    case OPTION_60:
    case SCALE_OPTION:
    case SCALE_PERCENTAGE:
    case FIT_PAPER_WIDTH:
    case FIT_PAPER_HEIGHT:
      return PropertyType::I4;
    case OUTPUT_FILE:
      return PropertyType::Text;
    case OPTION_123:
    case IN_MEMORY_OUTPUT:
      return PropertyType::Bool;
    default:
      return std::nullopt;
  }
}

}  // namespace quillet_protocol::dispid
