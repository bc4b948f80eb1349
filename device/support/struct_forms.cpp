// The structure forms: `struct` with its sections, the alignment switches,
// `derived-struct` with `constant-replacement`, and `fields-from-struct`.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device/support/build_state.h"
#include "device/support/declarations.h"
#include "device/support/form_helpers.h"
#include "device/support/forms.h"
#include "device/support/structures.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/lists.h"
#include "ostrum/symbols.h"

namespace device::support {

using ostrum::Data;

namespace {

// Reached when no structure is under construction, that is, when DefStruct is not processing a
// body. The form's own name opens the message, as in "incoming can only be used inside a struct".
FormResult OutsideStructError(std::string_view form, Env* env) {
  return ostrum::Fail(fmt::format("{} can only be used inside a struct", form), env);
}

FormResult NoDeclarationError(std::string_view form, Env* env) {
  return ostrum::Fail(
      fmt::format("{} can only be used while a device or application is being declared", form), env);
}

// Binds the structure's name in the declaration's environment (nearest
// visible binding, else a new one there) and wraps the structure.
Data* BindStructure(DeviceStructure* structure, IDeclaration* declaration) {
  Data* wrapped = Wrap(structure);
  declaration->GetEnv()->BindTo(ostrum::Intern(structure->name()), wrapped);
  return wrapped;
}

// Runs while DefStruct evaluates its body and already holds a build guard, so the guard has to
// allow nesting on one thread. The null value returned on success is what tells the enclosing body
// that it contains sections and has no field list of its own.
FormResult DefSection(Data* args, Env* env, std::string_view form, std::uint32_t direction, bool outgoing,
                      bool incoming) {
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  DeviceStructure* structure = State().CurrentStructure;
  if (structure == nullptr) return OutsideStructError(form, env);
  base::Result<DeviceStructureDefinition*> definition = ProcessStructureDefinition(args, env, direction);
  // Sections store what they built even when a form of theirs failed; the
  // error still ends the enclosing struct.
  if (outgoing) structure->Outgoing = definition.value;
  if (incoming) structure->Incoming = definition.value;
  return {nullptr, definition.error};
}

// Stores the switch on the structure, not on a section. It answers a boolean so that
// ProcessStructureDefinition can tell it from the nil of a section and pass over it.
FormResult SetAlignment(Env* env, std::string_view form, bool aligned) {
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  DeviceStructure* structure = State().CurrentStructure;
  if (structure == nullptr) return OutsideStructError(form, env);
  structure->Aligned = aligned;
  return ostrum::BooleanCellFor(aligned);
}

}  // namespace

// ---- Body processing and copies ------------------------------------------------

base::Result<DeviceStructureDefinition*> ProcessStructureDefinition(Data* forms, Env* env,
                                                                   std::uint32_t direction) {
  BuildState& state = State();
  DeviceStructureDefinition* definition = base::gc::New<DeviceStructureDefinition>();
  definition->Parent = state.CurrentStructure;
  // Set before the loop, because the forms of the body are evaluated there and this is how they
  // can learn the direction they are built for.
  state.CurrentDirection = direction;
  // Turns false at the first nil value, which is what a section returns, and stays false. From
  // then on the body yields no definition, and a field that follows is an error.
  bool has_definition = true;
  // Evaluated at each return, so it reflects the sections met so far. Error returns use it too: a
  // body whose third field fails still hands back a definition with the first two, along with the
  // error.
  auto result = [&]() { return has_definition ? definition : nullptr; };
  auto add = [&](DeviceField* field) -> base::Error {
    if (!has_definition) {
      return ostrum::ProcessError(
          fmt::format("Field {} follows a section (or a form whose value was nil) in the same struct body; "
                      "put it inside a section",
                      field->name()),
          env);
    }
    base::Error error = definition->AddField(field);
    return error.failed() ? ostrum::ProcessError(error.message(), env) : error;
  };

  for (Data* cell = forms; ostrum::NotNilP(cell); cell = ostrum::Cdr(cell)) {
    base::Result<Data*> value = ostrum::Eval(ostrum::Car(cell), env);
    if (value.error.failed()) return {result(), value.error};
    Data* v = value.value;
    // Tested by tag ahead of the nil check, so the #f answered by unaligned is not taken for a
    // section.
    if (ostrum::TagOf(v) == ostrum::BooleanType) continue;
    if (ostrum::NilP(v)) {
      has_definition = false;
      continue;
    }
    if (DeviceField* field = UnwrapField(v)) {
      base::Error error = add(field);
      if (error.failed()) return {result(), error};
      continue;
    }
    std::uint8_t tag = ostrum::TagOf(v);
    if (tag == ostrum::ListType || tag == ostrum::AlistType) {
      // Takes the lists that DefFieldsFromStruct returns and adds their fields in order, as if
      // they had been written one by one. A bad element ends the loop, with the fields before it
      // already added.
      for (Data* element = v; ostrum::NotNilP(element); element = ostrum::Cdr(element)) {
        DeviceField* listed = UnwrapField(ostrum::Car(element));
        if (listed == nullptr) {
          return {result(), ostrum::ProcessError("Expected list to contain only DeviceFields", env)};
        }
        base::Error error = add(listed);
        if (error.failed()) return {result(), error};
      }
      continue;
    }
    return {result(), ostrum::ProcessError("Expected DeviceField or list of DeviceFields", env)};
  }
  return result();
}

// Builds the copy member by member from an empty field, so a member added to DeviceField must be
// added here too, or derived structures lose it. The ranges and the value list get objects of
// their own.
DeviceField* deepCopyField(const DeviceField* field, const ReplacementMap& replacements) {
  DeviceField* copy = base::gc::New<DeviceField>();
  copy->Name = field->Name;
  copy->TypeName = field->TypeName;
  copy->Size = field->Size;
  copy->Aligned = field->Aligned;
  copy->RepeatCount = field->RepeatCount;
  copy->IsArray = field->IsArray;
  copy->IsConstant = field->IsConstant;
  copy->Constant = field->Constant;
  // Matched by field name: with id mapped to 9, a field id whose constant is 7 gets 9. IsConstant
  // is left as it was, and a replacement that matches no field has no effect and raises no error.
  if (auto it = replacements.find(field->name()); it != replacements.end()) copy->Constant = it->second;
  if (field->ValidRange != nullptr) copy->ValidRange = base::gc::New<Range>(*field->ValidRange);
  if (field->InvalidRange != nullptr) {
    copy->InvalidRange = base::gc::New<struct InvalidRange>(*field->InvalidRange);
  }
  if (field->ValidValues != nullptr) copy->ValidValues = base::gc::New<Values>(*field->ValidValues);
  copy->DeferredValidationCode = field->DeferredValidationCode;
  copy->ToJsonTransform = field->ToJsonTransform;
  copy->FromJsonTransform = field->FromJsonTransform;
  return copy;
}

DeviceStructureDefinition* deepCopyDeviceStructureDefinition(const DeviceStructureDefinition* definition,
                                                             DeviceStructure* parent,
                                                             const ReplacementMap& replacements) {
  // A direction the base structure lacks stays absent in the copy.
  if (definition == nullptr) return nullptr;
  DeviceStructureDefinition* copy = base::gc::New<DeviceStructureDefinition>();
  copy->Parent = parent;
  // The size is carried over rather than worked out again, since a replaced constant does not
  // change the width of a field. The fields are likewise appended directly, without going through
  // AddField.
  copy->Size = definition->Size;
  copy->Fields.reserve(definition->Fields.size());
  for (const DeviceField* field : definition->Fields) copy->Fields.push_back(deepCopyField(field, replacements));
  return copy;
}

DeviceStructure* deepCopyStruct(const DeviceStructure* structure, const ostrum::Text* name,
                                const ReplacementMap& replacements) {
  DeviceStructure* copy = base::gc::New<DeviceStructure>();
  copy->Name = name;
  copy->Parent = structure->Parent;
  copy->Aligned = structure->Aligned;
  // Each definition gets the new structure as its parent. The directions are copied separately, so
  // a definition that both shared in the base becomes two independent ones here.
  copy->Incoming = deepCopyDeviceStructureDefinition(structure->Incoming, copy, replacements);
  copy->Outgoing = deepCopyDeviceStructureDefinition(structure->Outgoing, copy, replacements);
  return copy;
}

// One expression gives at most one replacement. Without an expression the map is empty, and
// derived-struct then makes a plain copy under a new name.
base::Result<ReplacementMap> ProcessConstantReplacements(Data* expression, Env* env) {
  ReplacementMap replacements;
  if (ostrum::NilP(expression)) return replacements;
  base::Result<Data*> value = ostrum::Eval(expression, env);
  if (value.error.failed()) return value.error;
  ConstantReplacement* replacement = UnwrapConstantReplacement(value.value);
  if (replacement == nullptr) return ostrum::ProcessError("Expected ConstantReplacement", env);
  replacements[std::string(replacement->FieldName->view())] = replacement->Constant;
  return replacements;
}

// ---- The forms ------------------------------------------------------------------

FormResult DefStruct(Data* args, Env* env) {
  Data* name = ostrum::Car(args);
  if (!IsSymbol(name)) return ostrum::Fail("Struct name must be a symbol", env);
  Data* body = ostrum::Cdr(args);
  if (ostrum::NilP(body)) return ostrum::Fail("Struct must have at least one section", env);
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  BuildState& state = State();
  IDeclaration* declaration = state.CurrentDeclaration;
  // BindStructure uses the environment without a check, so a declaration that has none is turned
  // away here.
  if (declaration == nullptr || declaration->GetEnv() == nullptr) return NoDeclarationError("struct", env);

  DeviceStructure* structure = base::gc::New<DeviceStructure>();
  structure->Name = MakeText(ostrum::TextOf(name));
  structure->Parent = declaration;
  structure->Aligned = true;
  // Has to be set before the body is processed: the sections and alignment switches inside it find
  // their structure through this pointer. It is cleared again below, so the same forms fail
  // outside a struct.
  state.CurrentStructure = structure;
  base::Result<DeviceStructureDefinition*> definition = ProcessStructureDefinition(body, env, kOutgoing);
  // Bare fields serve both directions through one shared definition. A null value means the body
  // used sections, which have already stored their own results and must not be overwritten.
  if (definition.value != nullptr) {
    structure->Outgoing = definition.value;
    structure->Incoming = definition.value;
  }
  state.CurrentStructure = nullptr;
  // The name is bound even when the body failed, and the error is returned beside the wrapped
  // structure.
  return {BindStructure(structure, declaration), definition.error};
}

FormResult DefOutgoing(Data* args, Env* env) { return DefSection(args, env, "outgoing", kOutgoing, true, false); }
FormResult DefIncoming(Data* args, Env* env) { return DefSection(args, env, "incoming", kIncoming, false, true); }
// Fills both directions, but its fields are built with the outgoing direction as the current one.
FormResult DefCommon(Data* args, Env* env) { return DefSection(args, env, "common", kOutgoing, true, true); }

FormResult DefAligned(Data*, Env* env) { return SetAlignment(env, "aligned", true); }
FormResult DefUnaligned(Data*, Env* env) { return SetAlignment(env, "unaligned", false); }

FormResult DefDerivedStruct(Data* args, Env* env) {
  Data* name = ostrum::Car(args);
  if (!IsSymbol(name)) return ostrum::Fail("Struct name must be a symbol", env);
  Data* base_name = ostrum::Cadr(args);
  if (!IsSymbol(base_name)) return ostrum::Fail("Name of struct to derive from must be a symbol", env);
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  BuildState& state = State();
  IDeclaration* declaration = state.CurrentDeclaration;
  DeviceStructure* base_structure =
      declaration == nullptr ? nullptr : declaration->GetStructureNamed(ostrum::TextOf(base_name));
  // Also covers the case of no current declaration, so the pointer is known to be valid further
  // down.
  if (base_structure == nullptr) return ostrum::Fail("Struct specified to derive could not be found", env);

  base::Result<ReplacementMap> replacements = ProcessConstantReplacements(ostrum::Caddr(args), env);
  // Returns before the copy is made, so a bad replacement leaves no new name bound.
  if (replacements.error.failed()) return {nullptr, replacements.error};
  DeviceStructure* copy = deepCopyStruct(base_structure, MakeText(ostrum::TextOf(name)), replacements.value);
  state.CurrentStructure = nullptr;
  if (declaration->GetEnv() == nullptr) return NoDeclarationError("derived-struct", env);
  return BindStructure(copy, declaration);
}

FormResult DefConstantReplacement(Data* args, Env* env) {
  Data* name = ostrum::Car(args);
  if (!IsSymbol(name)) return ostrum::Fail("Field name must be a symbol", env);
  Data* constant = ostrum::Cadr(args);
  // The constant is checked as it was passed in and is not evaluated here. No build state is
  // touched, so this form needs no guard.
  if (!IsNumeric(constant)) return ostrum::Fail("Replacement constant must be numeric", env);
  ConstantReplacement* replacement = base::gc::New<ConstantReplacement>();
  replacement->FieldName = MakeText(ostrum::TextOf(name));
  replacement->Constant = Uint32Of(constant);
  return Wrap(replacement);
}

FormResult DefFieldsFromStruct(Data* args, Env* env) {
  Data* name = ostrum::Car(args);
  if (!IsSymbol(name)) return ostrum::Fail("Name of struct to get fields from must be a symbol", env);
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  IDeclaration* declaration = State().CurrentDeclaration;
  DeviceStructure* source = declaration == nullptr ? nullptr : declaration->GetStructureNamed(ostrum::TextOf(name));
  if (source == nullptr) return ostrum::Fail("Struct specified to get fields from could not be found", env);
  ostrum::CellVector copies;
  // Takes the outgoing fields; a structure that has just an incoming section contributes none.
  if (source->Outgoing != nullptr) {
    const ReplacementMap none;
    // Copies are handed out so that adding them to another structure leaves the source's own
    // fields alone. The empty map keeps their constants unchanged.
    for (const DeviceField* field : source->Outgoing->Fields) copies.push_back(Wrap(deepCopyField(field, none)));
  }
  return ostrum::ArrayToList(copies);
}

}  // namespace device::support
