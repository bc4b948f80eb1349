// Validation of the values of an expanded structure against the constraints
// its fields declare: ranges, excluded ranges, value lists, and validation
// code written in the description, which gives a field its constraint at the
// moment of the check.
//
// Thread-safety: validation of one expanded structure must not overlap with
// another conversion of it; fields with validation code are changed for the
// time of their check.
#ifndef ZEL_DEVICE_SUPPORT_VALIDATION_H_
#define ZEL_DEVICE_SUPPORT_VALIDATION_H_

#include <string>

#include "device/support/declarations.h"
#include "ostrum/environment.h"

namespace device::support {

struct ValidationOutcome {
  bool valid = true;
  std::string invalid_path;  // the first invalid field's path; empty when valid
};

// Checks the fields in layout order and stops at the first invalid one.
// Validation code runs in a new environment named "Validate" below the
// global one, where every field checked so far is bound by name to its
// value.
ValidationOutcome Validate(ExpandedDeviceStructureDefinition* definition);

// One field, with validation code evaluated in `env`.
bool ValidateField(const ExpandedField& field, ostrum::SymbolTableFrame* env);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_VALIDATION_H_
