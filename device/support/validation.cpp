/*
 * Checks an expanded structure's values in order and stops at the first that fails, returning its
 * path. Validate binds each value by name before ValidateField judges it, so validation code can
 * read its own field and the earlier ones. Constants pass unchecked, fixed constraints come next,
 * and validation code runs only for a field that has none.
 */
#include "device/support/validation.h"

#include "device/support/packing.h"
#include "logger/logger.h"
#include "ostrum/eval.h"
#include "ostrum/symbols.h"

namespace device::support {
namespace {

ostrum::Data* CurrentFieldSymbol() {
  static ostrum::Data* const symbol = ostrum::Intern("CurrentField");
  return symbol;
}

// The fixed constraints; false when the field has none.
bool CheckConstraints(const DeviceField* field, std::uint32_t value, bool* constrained) {
  *constrained = true;
  // The first constraint present decides alone; with both a valid range and a value list, the list
  // is not consulted.
  if (field->ValidRange != nullptr) return field->ValidRange->Validate(value);
  if (field->InvalidRange != nullptr) return field->InvalidRange->Validate(value);
  if (field->ValidValues != nullptr) return field->ValidValues->Validate(value);
  *constrained = false;
  return true;
}

void DropConstraints(DeviceField* field) {
  field->ValidRange = nullptr;
  field->InvalidRange = nullptr;
  field->ValidValues = nullptr;
}

}  // namespace

bool ValidateField(const ExpandedField& expanded, ostrum::SymbolTableFrame* env) {
  DeviceField* field = expanded.FieldDefinition;
  if (field->IsConstant) return true;
  bool constrained = false;
  bool valid = CheckConstraints(field, expanded.Value, &constrained);
  if (constrained) return valid;
  if (field->DeferredValidationCode == nullptr) return true;

  env->BindLocallyTo(CurrentFieldSymbol(), Wrap(field));
  base::Result<ostrum::Data*> result = ostrum::Eval(field->DeferredValidationCode, env);
  // Unbound before the error test, so neither outcome leaves the field visible.
  env->BindLocallyTo(CurrentFieldSymbol(), nullptr);
  if (result.error.failed()) {
    logger::Debug("err evaluating DeferredValidationCode: {}", result.error.message());
    // Code may set a constraint before failing; if kept, it would pass for a fixed one next time
    // and the code would be skipped.
    DropConstraints(field);
    return false;
  }
  valid = CheckConstraints(field, expanded.Value, &constrained);
  // The code decides anew at every check.
  DropConstraints(field);
  if (!constrained) {
    logger::Debug("Deferred validation code for path: {}, does not cover value: {:#x}", expanded.path(),
                  expanded.Value);
    return true;
  }
  return valid;
}

ValidationOutcome Validate(ExpandedDeviceStructureDefinition* definition) {
  const FieldIndex& index = IndexOf(definition);
  // Field values are only visible to validation code; without any there is
  // nothing to bind them for.
  ostrum::SymbolTableFrame* env = nullptr;
  // A null environment is fine otherwise, as ValidateField uses it only for fields with validation
  // code.
  if (index.has_validation_code) env = ostrum::NewSymbolTableFrameBelow(ostrum::Global, "Validate");
  for (std::size_t i = 0; i < definition->Fields.size(); ++i) {
    const ExpandedField& field = definition->Fields[i];
    if (env != nullptr) {
      env->BindLocallyTo(index.plans[i].name_symbol, ostrum::MakeIntegerCell(field.Value));
    }
    if (!ValidateField(field, env)) return {false, std::string(field.path())};
  }
  return {};
}

}  // namespace device::support
