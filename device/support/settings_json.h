// Settings JSON and the expanded fields of a structure: filling the fields
// from a settings value by their paths, and writing the field values back as
// an association-list tree or as compact JSON text.
//
// Settings are interpreter values: objects are association lists keyed by
// strings, arrays lists, numbers integer or float cells, texts strings.
//
// Filling walks the settings once per run of fields that share a path
// prefix (array elements, the fields of one nested structure), so a
// conversion costs about one pass over the settings, not one walk from the
// root per field.
//
// Thread-safety: conversions of one expanded structure must not overlap
// (packing.h).
#ifndef ZEL_DEVICE_SUPPORT_SETTINGS_JSON_H_
#define ZEL_DEVICE_SUPPORT_SETTINGS_JSON_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "device/support/declarations.h"
#include "ostrum/data.h"

namespace device::support {

// Fills every field from the settings: constant fields never change; a field
// whose value is missing (or lies under a member of the wrong kind, or whose
// from-json transform fails) keeps the value it had. Numbers are stored
// without reduction to the field's width; validation checks the declared
// constraints. Afterwards the definition's Size follows its last field.
void PopulateFromJson(ExpandedDeviceStructureDefinition* definition, ostrum::Data* settings);

// The field values as an association-list tree: a bytearray as the list of
// its byte values (left out when it holds none), a float32 as its number
// (nil when it is not finite), a varstring as its text, every other field as
// the integer of its stored value. A field with to-json code is written as
// what that code gives for this value (its own value when the code fails).
ostrum::Data* Json(ExpandedDeviceStructureDefinition* definition);

// The same as compact JSON text, object members ordered by name. A failure
// of the writer is an error, never an empty text.
base::Result<std::string> JsonString(ExpandedDeviceStructureDefinition* definition);

// A write's order: fill, validate, pack. A value that fails its constraints
// is refused with "Invalid Data for field: <path>" and nothing is packed.
base::Result<std::vector<std::uint8_t>> SettingsToBytes(ExpandedDeviceStructureDefinition* definition,
                                                         ostrum::Data* settings);

// A read's reply: unpack, then the JSON text.
base::Result<std::string> BytesToJsonString(ExpandedDeviceStructureDefinition* definition,
                                            std::span<const std::uint8_t> bytes);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_SETTINGS_JSON_H_
