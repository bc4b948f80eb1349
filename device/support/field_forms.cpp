// The `field` form and its options.
#include <string_view>

#include "device/support/build_state.h"
#include "device/support/declarations.h"
#include "device/support/form_helpers.h"
#include "device/support/forms.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/lists.h"
#include "ostrum/symbols.h"

namespace device::support {

using ostrum::Data;

namespace {

// Builds a DeviceField from a field form and its options. DefField creates the record, binds it to
// this symbol in the environment and then evaluates the remaining arguments; each option looks the
// binding up and writes into that same record. Options therefore work through side effects and
// return null on success. An option evaluated with no field bound fails, and the first failing
// option ends the declaration.
Data* CurrentFieldSymbol() {
  static Data* const symbol = ostrum::Intern("CurrentField");
  return symbol;
}

// The field being declared, as the options find it through their
// environment; null when none is.
DeviceField* CurrentFieldIn(Env* env) { return UnwrapField(env->ValueOf(CurrentFieldSymbol())); }

FormResult NoFieldError(Env* env) { return ostrum::Fail("CurrentField not set in environment", env); }

// The member pointer selects which range of the field is filled. Order is tested on the converted
// values, the ones that are stored, and equal bounds are refused: 5 and 5 fail, 5 and 6 pass. The
// record is attached last, so a failed check leaves the field's earlier range in place.
template <typename RangeRecord>
FormResult SetRange(Data* args, Env* env, std::string_view form, RangeRecord* DeviceField::*slot) {
  DeviceField* field = CurrentFieldIn(env);
  if (field == nullptr) return NoFieldError(env);
  Data* lo = ostrum::Car(args);
  Data* hi = ostrum::Cadr(args);
  if (!IsNumeric(lo) || !IsNumeric(hi)) {
    return ostrum::Fail(fmt::format("{} requires numeric arguments", form), env);
  }
  RangeRecord* range = base::gc::New<RangeRecord>();
  range->Lo = Uint32Of(lo);
  range->Hi = Uint32Of(hi);
  if (!(range->Lo < range->Hi)) {
    return ostrum::Fail(fmt::format("{} requires arguments in ascending order", form), env);
  }
  field->*slot = range;
  return FormResult(nullptr);
}

// Stores the code in the chosen slot without evaluating it here; nil is accepted as well as a
// list.
template <Data* DeviceField::*slot>
FormResult SetTransform(Data* args, Env* env, std::string_view form) {
  DeviceField* field = CurrentFieldIn(env);
  if (field == nullptr) return NoFieldError(env);
  Data* code = ostrum::Car(args);
  if (!IsListOrNil(code)) return ostrum::Fail(fmt::format("{} requires code", form), env);
  field->*slot = code;
  return FormResult(nullptr);
}

}  // namespace

FormResult DefField(Data* args, Env* env) {
  Data* name = ostrum::Car(args);
  if (ostrum::TagOf(name) != ostrum::SymbolType) return ostrum::Fail("Field name must be a symbol", env);
  if (ostrum::NilP(ostrum::Cdr(args))) return ostrum::Fail("Field must have at least a name and type", env);
  Data* type = ostrum::Cadr(args);
  if (ostrum::TagOf(type) != ostrum::SymbolType) return ostrum::Fail("Field type must be a symbol", env);

  // Held until the function returns, so the options below are evaluated under it too, and the
  // build state is read only once it is held.
  BuildStateGuard guard;
  if (!guard.held()) return ostrum::Fail(kBuildBusyError, env);
  const BuildState& state = State();
  if (!IsValidType(type)) {
    return ostrum::Fail("Field type must be uint8, uint16, uint32 or a user defined device structure", env);
  }
  std::string_view type_name = ostrum::TextOf(type);
  if (!IsBuiltinType(type_name) && state.CurrentDeclaration->GetStructureNamed(type_name) == nullptr) {
    // Bound in the environment by a struct form nested in another form, so
    // the declaration does not hold it and could neither size nor expand it.
    return ostrum::Fail(fmt::format("Field type {} is a struct that was not declared at the top level of "
                                    "the declaration",
                                    type_name),
                        env);
  }

  DeviceField* field = base::gc::New<DeviceField>();
  field->Name = MakeText(ostrum::TextOf(name));
  field->TypeName = MakeText(type_name);
  field->Size = FieldSizeOf(type_name, state.CurrentDirection);
  Data* wrapped = Wrap(field);
  // Bound before the options run, since this is how they find the field. The wrapper refers to the
  // record they change, and it is also the form's result.
  env->BindLocallyTo(CurrentFieldSymbol(), wrapped);
  // The flag is copied now, so a later change to the structure's flag does not reach this field.
  if (state.CurrentStructure != nullptr) field->Aligned = state.CurrentStructure->Aligned;

  // Options start at the third argument, after name and type. Their values are discarded; only
  // errors matter.
  for (Data* cell = ostrum::Cddr(args); ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    base::Result<Data*> value = ostrum::Eval(ostrum::Car(cell), env);
    if (value.error.failed()) return {nullptr, value.error};
  }
  // DefSize refuses 1 and below, so a bytearray still at 1 here had no size option.
  if (field->type_name() == "bytearray" && field->Size == 1) {
    return ostrum::Fail("bytearray fields require a size", env);
  }
  // Checked after the options, because size and repeat change what the field takes up.
  if (field->TotalSize() > kMaxStructureBytes) {
    return ostrum::Fail(
        fmt::format("Field {} would take more than {} bytes", field->name(), kMaxStructureBytes), env);
  }
  // From here on a stray option fails instead of altering the finished field.
  env->BindLocallyTo(CurrentFieldSymbol(), nullptr);
  return wrapped;
}

// The separate flag tells a constant of 0 from no constant at all; expansion copies the value only
// when the flag is set.
FormResult DefConstant(Data* args, Env* env) {
  DeviceField* field = CurrentFieldIn(env);
  if (field == nullptr) return NoFieldError(env);
  field->IsConstant = true;
  Data* value = ostrum::Car(args);
  if (!IsNumeric(value)) return ostrum::Fail("constant requires a numeric argument", env);
  field->Constant = Uint32Of(value);
  return FormResult(nullptr);
}

FormResult DefRange(Data* args, Env* env) { return SetRange(args, env, "range", &DeviceField::ValidRange); }

// Follows the same rules as range but fills its own slot, so one field can carry both.
FormResult DefExcluding(Data* args, Env* env) {
  return SetRange(args, env, "excluding", &DeviceField::InvalidRange);
}

FormResult DefValues(Data* args, Env* env) {
  DeviceField* field = CurrentFieldIn(env);
  if (field == nullptr) return NoFieldError(env);
  Values* values = base::gc::New<Values>();
  field->ValidValues = values;
  Data* first = ostrum::Car(args);
  // Accepts the numbers either as one list or directly as arguments: (1 2 3) and 1 2 3 give the
  // same set. Each use starts a new set, replacing an earlier one.
  Data* list = IsListOrNil(first) ? first : args;
  for (Data* cell = list; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    Data* value = ostrum::Car(cell);
    if (!IsNumeric(value)) return ostrum::Fail("values requires numeric arguments", env);
    values->AddValue(Uint32Of(value));
  }
  return FormResult(nullptr);
}

FormResult DefSize(Data* args, Env* env) {
  DeviceField* field = CurrentFieldIn(env);
  if (field == nullptr) return NoFieldError(env);
  if (field->type_name() != "bytearray") return ostrum::Fail("size only works on bytearray fields", env);
  Data* value = ostrum::Car(args);
  if (!IsNumeric(value)) return ostrum::Fail("size requires a numeric argument", env);
  std::int64_t size = ostrum::IntegerOf(value);
  // The value is held as a signed 64-bit number, so zero and negative sizes are caught here as
  // well.
  if (size <= 1) return ostrum::Fail("size requires a value larger than 1", env);
  if (size > kMaxFieldSize) {
    return ostrum::Fail(fmt::format("size requires a value no larger than {}", kMaxFieldSize), env);
  }
  field->Size = size;
  return FormResult(nullptr);
}

FormResult DefRepeat(Data* args, Env* env) {
  DeviceField* field = CurrentFieldIn(env);
  if (field == nullptr) return NoFieldError(env);
  Data* value = ostrum::Car(args);
  if (!IsNumeric(value)) return ostrum::Fail("repeat requires a numeric argument", env);
  std::int64_t count = ostrum::IntegerOf(value);
  if (count < 0 || count > kMaxRepeatCount) {
    return ostrum::Fail(fmt::format("repeat requires a count from 0 to {}", kMaxRepeatCount), env);
  }
  // A count of 0 is allowed and expands to no entries. Any repeat marks the field as an array, so
  // even a count of 1 puts an index in its path, as in "/name/0".
  field->RepeatCount = count;
  field->IsArray = true;
  return FormResult(nullptr);
}

// Keeps its first argument as it stands, without evaluating it here or checking its type.
FormResult DefDeferredValidation(Data* args, Env* env) {
  DeviceField* field = CurrentFieldIn(env);
  if (field == nullptr) return NoFieldError(env);
  field->DeferredValidationCode = ostrum::Car(args);
  return FormResult(nullptr);
}

FormResult DefToJson(Data* args, Env* env) {
  return SetTransform<&DeviceField::ToJsonTransform>(args, env, "to-json");
}

FormResult DefFromJson(Data* args, Env* env) {
  return SetTransform<&DeviceField::FromJsonTransform>(args, env, "from-json");
}

}  // namespace device::support
