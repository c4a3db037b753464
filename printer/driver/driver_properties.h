// The driver's properties: their DISPIDs, types, defaults and names in the settings file, and
// the set of values that one object holds.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "layout/pdf_layout.h"
#include "protocol/dispid_arguments.h"

namespace quillet_printer {

using PropertyType = quillet_protocol::dispid::PropertyType;

struct PropertyInfo {
  std::int32_t dispid;
  PropertyType type;          // the one the protocol gives the DISPID
  std::string_view fileName;  // the value's name in the settings file
  std::int32_t defaultValue;  // numbers as they are, booleans as 0 or 1; texts default to ""
};

// Every property, in DISPID order.
std::span<const PropertyInfo> AllProperties();

// The property with this DISPID, or null.
const PropertyInfo* FindProperty(std::int32_t dispid);

// One value for every property; a fresh set holds the defaults.
class PropertyValues {
 public:
  PropertyValues();

  // A number or a boolean (0 or 1) property.
  std::int32_t Number(std::int32_t dispid) const;
  void SetNumber(std::int32_t dispid, std::int32_t value);
  // A text property.
  const std::u16string& Text(std::int32_t dispid) const;
  void SetText(std::int32_t dispid, std::u16string value);

  // The page layout these values describe.
  LayoutSettings Layout() const;

  // One "name=value" line per property, in DISPID order: numbers in decimal, booleans as
  // "true" or "false", texts as UTF-8 with '\\', line feed and carriage return escaped.
  std::string FileLines() const;
  // Takes every value of the key's own "name=value" lines (those before the first "[subkey]")
  // that names a property and holds a valid value; other lines are skipped.
  void ReadFileLines(std::string_view text);

  friend bool operator==(const PropertyValues&, const PropertyValues&) = default;

 private:
  std::map<std::int32_t, std::int32_t> numbers_;
  std::map<std::int32_t, std::u16string> texts_;
};

}  // namespace quillet_printer
