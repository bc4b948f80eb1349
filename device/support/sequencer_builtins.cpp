// The sequence forms: `template`, `rewrite-instructions`,
// `rewrite-instructions-range`, `force-rewrite-apis` and `sequence`.
#include "device/support/sequencer_builtins.h"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device/support/api.h"
#include "device/support/build_state.h"
#include "device/support/packing.h"
#include "device/support/settings_json.h"
#include "device/support/structures.h"
#include "device/support/form_helpers.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/lists.h"
#include "ostrum/symbols.h"

namespace device::support {

using ostrum::Data;

namespace {

// T followed by the suffix: the global name of one piece of a sequence.
std::string PieceName(const Data* template_name, std::string_view suffix) {
  std::string name(ostrum::TextOf(template_name));
  name += suffix;
  return name;
}

// Binds in the global environment even when the form ran inside a local scope, because the other
// forms look the pieces up there. The value comes back unchanged, so a form can bind and return it
// in one expression.
Data* BindGlobal(std::string_view name, Data* value) {
  ostrum::Global->BindTo(ostrum::Intern(name), value);
  return value;
}

// Numbers in the instruction forms are taken as written and kept modulo
// 65536.
std::uint16_t Uint16Of(const Data* d) { return static_cast<std::uint16_t>(ostrum::IntegerOf(d)); }

// Stores the low byte first, the order InstructionValues reads back: 300 is 0x012c and becomes 2c
// 01. The vector is never grown here, so offset + 1 must already lie inside it.
void PutUint16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Binds and returns the instruction bytes under T-instructions.
Data* BindInstructions(const Data* template_name, const std::vector<std::uint8_t>& bytes) {
  return BindGlobal(PieceName(template_name, kInstructionsSuffix), ostrum::MakeByteArrayCell(bytes));
}

// The list is optional. An unbound name, or one bound to anything but a wrapped StringList, gives
// an empty list instead of an error. The vector is returned by value, so binding T-rewriteApis
// anew later leaves a finished sequence as it was.
GcVector<const ostrum::Text*> RewriteApisOf(const Data* template_name) {
  Data* bound = ostrum::Global->ValueOf(ostrum::Intern(PieceName(template_name, kRewriteApisSuffix)));
  StringList* apis = UnwrapStringList(bound);
  return apis == nullptr ? GcVector<const ostrum::Text*>() : apis->Texts;
}

}  // namespace

// ---- Records ------------------------------------------------------------------

void Sequence::Dump() const {
  fmt::print("Sequence: {}\n  Template: {}\n", SequenceName->view(), TemplateName->view());
  std::fflush(stdout);
}

ostrum::Data* Wrap(Sequence* sequence) { return ostrum::MakeExtObjectCell(kSequenceType, sequence); }
ostrum::Data* Wrap(StringList* texts) { return ostrum::MakeExtObjectCell(kStringListType, texts); }

Sequence* UnwrapSequence(const ostrum::Data* d) {
  // The tag is tested first, so the type text is read only from an extension object. The text must
  // match before the cast below, which checks nothing itself.
  if (ostrum::TagOf(d) != ostrum::ExtObjectType || ostrum::ExtTypeOf(d) != kSequenceType) return nullptr;
  return static_cast<Sequence*>(ostrum::ExtObjectOf(d));
}

StringList* UnwrapStringList(const ostrum::Data* d) {
  if (ostrum::TagOf(d) != ostrum::ExtObjectType || ostrum::ExtTypeOf(d) != kStringListType) return nullptr;
  return static_cast<StringList*>(ostrum::ExtObjectOf(d));
}

GcVector<std::uint16_t> InstructionValues(std::span<const std::uint8_t> bytes) {
  GcVector<std::uint16_t> values;
  values.reserve(bytes.size() / 2);
  // Testing i + 1 against the size drops an odd last byte and also copes with an empty span, where
  // size() - 1 would wrap around. The bytes 02 00 09 00 01 give the values 2 and 9.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    values.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return values;
}

// ---- The forms ------------------------------------------------------------------

FormResult DefTemplate(Data* args, Env* env) {
  Data* name = ostrum::Car(args);
  if (!IsSymbol(name)) return ostrum::Fail("Template name must be a symbol", env);
  // Held until the form returns, since the build state is changed and read across the whole field
  // processing below.
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  BuildState& state = State();

  // Reached only through its global name: the declaration does not keep it.
  DeviceStructure* structure = base::gc::New<DeviceStructure>();
  structure->Name = MakeText(PieceName(name, kTemplateSuffix));
  structure->Parent = state.CurrentDeclaration;
  structure->Aligned = true;
  // The structure is the current one only while its field forms are processed. It is cleared again
  // below before any return, so an error in a field cannot leave it set.
  state.CurrentStructure = structure;
  base::Result<DeviceStructureDefinition*> definition =
      ProcessStructureDefinition(ostrum::Cdr(args), env, kOutgoing);
  // A definition can come back together with an error and then holds the fields accepted before
  // the failure. Both directions share the one object, so a change through either is seen through
  // both.
  if (definition.value != nullptr) {
    structure->Outgoing = definition.value;
    structure->Incoming = definition.value;
  }
  state.CurrentStructure = nullptr;
  // Bound even when a field form failed, as `struct` binds its structure.
  return {BindGlobal(structure->name(), Wrap(structure)), definition.error};
}

// Every check comes before the binding at the end, so a failing form leaves an earlier
// T-instructions in place. The tuple size is not compared with the number of rules: a size of 3
// with a single rule is accepted.
FormResult DefInstructions(Data* args, Env* env) {
  Data* name = ostrum::First(args);
  Data* tuple_size = ostrum::Second(args);
  Data* rules = ostrum::Third(args);
  if (!IsSymbol(name)) return ostrum::Fail("Template name must be a symbol", env);
  if (!IsNumeric(tuple_size)) return ostrum::Fail("Tuple size must be a number", env);
  if (ostrum::NilP(rules)) return ostrum::Fail("Instructions must have data", env);
  // An atom would otherwise count as a list of no rules and bind an
  // instruction array that rewrites nothing.
  if (!ostrum::IsConsType(rules)) {
    return ostrum::Fail("Instructions must be a list of (template-index data-index) rules", env);
  }

  // Length counts each cell of a cyclic spine once, so the walk ends.
  const std::int64_t count = ostrum::Length(rules);
  // Two bytes for the tuple size and four per rule, so three rules take 14 bytes. PutUint16 relies
  // on this exact size.
  std::vector<std::uint8_t> bytes(2 + 4 * static_cast<std::size_t>(count));
  PutUint16(bytes, 0, Uint16Of(tuple_size));
  Data* cell = rules;
  for (std::int64_t k = 0; k < count; ++k, cell = ostrum::Cdr(cell)) {
    Data* rule = ostrum::Car(cell);
    Data* template_index = ostrum::First(rule);
    Data* data_index = ostrum::Second(rule);
    // This also catches rules of the wrong shape. A rule that is a bare number, as in (8 9), or
    // has one element, as in ((8)), yields no numeric pair. Elements after the second are not
    // looked at.
    if (!IsNumeric(template_index) || !IsNumeric(data_index)) {
      return ostrum::Fail("Rewrite rules must be all literal numeric values", env);
    }
    // Rule k starts at 2 + 4k with its template index, and its data index follows two bytes later:
    // rule 1 fills bytes 6 to 9.
    PutUint16(bytes, 2 + 4 * static_cast<std::size_t>(k), Uint16Of(template_index));
    PutUint16(bytes, 4 + 4 * static_cast<std::size_t>(k), Uint16Of(data_index));
  }
  return BindInstructions(name, bytes);
}

// Writes one rule for each byte of the tuple, both indices rising by one per rule. A size of 3
// with starts 8 and 0 gives the same bytes as the explicit rules (8 0) (9 1) (10 2).
FormResult DefInstructionsRange(Data* args, Env* env) {
  Data* name = ostrum::First(args);
  Data* tuple_size = ostrum::Second(args);
  Data* template_start = ostrum::Third(args);
  Data* data_start = ostrum::Fourth(args);
  if (!IsSymbol(name)) return ostrum::Fail("Template name must be a symbol", env);
  if (!IsNumeric(tuple_size)) return ostrum::Fail("Tuple size must be a number", env);
  if (!IsNumeric(template_start)) return ostrum::Fail("Template start index must be a number", env);
  if (!IsNumeric(data_start)) return ostrum::Fail("Data start index must be a number", env);
  // The size is checked at full width before it is narrowed. Reduced first, 65537 would pass as 1;
  // DefInstructions does reduce it that way.
  const std::int64_t rules = ostrum::IntegerOf(tuple_size);
  if (rules < 0 || rules > kMaxRangeTupleSize) {
    return ostrum::Fail(fmt::format("Tuple size of rewrite-instructions-range must be between 0 and {}, but was {}",
                                    kMaxRangeTupleSize, rules),
                        env);
  }

  std::vector<std::uint8_t> bytes(2 + 4 * static_cast<std::size_t>(rules));
  PutUint16(bytes, 0, static_cast<std::uint16_t>(rules));
  const std::uint16_t template_base = Uint16Of(template_start);
  const std::uint16_t data_base = Uint16Of(data_start);
  for (std::int64_t i = 0; i < rules; ++i) {
    const std::size_t at = 2 + 4 * static_cast<std::size_t>(i);
    // The sum is formed in 64 bits and then cut to 16, so indices wrap: a start of 65535 gives
    // 65535 and then 0.
    PutUint16(bytes, at, static_cast<std::uint16_t>(template_base + i));
    PutUint16(bytes, at + 2, static_cast<std::uint16_t>(data_base + i));
  }
  return BindInstructions(name, bytes);
}

// The list is filled completely before it is bound, so one element that is not a string leaves the
// name as it was. Symbols are refused too, and arguments after the second are ignored.
FormResult DefRewriteApis(Data* args, Env* env) {
  Data* name = ostrum::First(args);
  Data* apis = ostrum::Second(args);
  if (!IsSymbol(name)) return ostrum::Fail("Template name must be a symbol", env);
  if (ostrum::NilP(apis)) return ostrum::Fail("Rewrite apis must have data", env);
  if (!ostrum::IsConsType(apis)) return ostrum::Fail("Rewrite apis must be a list of API name strings", env);

  StringList* texts = base::gc::New<StringList>();
  const std::int64_t count = ostrum::Length(apis);
  Data* cell = apis;
  for (std::int64_t i = 0; i < count; ++i, cell = ostrum::Cdr(cell)) {
    Data* api = ostrum::Car(cell);
    if (ostrum::TagOf(api) != ostrum::StringType) {
      return ostrum::Fail("Rewrite api must be all string values", env);
    }
    texts->Texts.push_back(MakeText(ostrum::TextOf(api)));
  }
  return BindGlobal(PieceName(name, kRewriteApisSuffix), Wrap(texts));
}

// Joins the pieces in a fixed order: expand the template, declare the body as an API, pack the
// template, serialise the command around those bytes, then add the instructions. The record is
// bound only when all of this succeeded, although the build state and `payload` may have changed
// by the time a later step fails.
FormResult DefSequence(Data* args, Env* env) {
  Data* api_name = ostrum::First(args);
  Data* template_name = ostrum::Second(args);
  Data* sequence_name = ostrum::Third(args);
  Data* body = ostrum::Fourth(args);
  if (!IsSymbol(api_name)) return ostrum::Fail("Template API name must be a symbol", env);
  if (!IsSymbol(template_name)) return ostrum::Fail("Template name must be a symbol", env);
  if (!IsSymbol(sequence_name)) return ostrum::Fail("Sequence name must be a symbol", env);
  BuildStateGuard guard;
  if (!guard.held()) return BusyError(env);
  // Expansion needs the device, because a template field may have one of the device's structures
  // as its type.
  DeviceDeclaration* device = State().CurrentDevice;
  if (device == nullptr) return NoDeviceError("sequence", env);

  // The template: a nearer binding of its name hides the global one.
  const std::string template_binding = PieceName(template_name, kTemplateSuffix);
  DeviceStructure* structure = UnwrapStructure(env->ValueOf(ostrum::Intern(template_binding)));
  if (structure == nullptr) {
    return ostrum::Fail(fmt::format("Couldn't find template structure named {}.", template_binding), env);
  }
  base::Result<ExpandedDeviceStructure*> expanded = ExpandStructure(structure, device);
  if (expanded.error.failed()) return ostrum::Fail(expanded.error.message(), env);
  ExpandedDeviceStructureDefinition* definition = expanded.value->Outgoing;
  // No values are supplied, so the template carries its defaults: a field's constant where it has
  // one, otherwise zero.
  PopulateFromJson(definition, ostrum::NewEmptyList());

  // The body declares the template command as the API (api unused BODY)
  // would, without registering it anywhere.
  ostrum::CellVector api_form = {ostrum::Intern("unused"), body};
  // DefApi leaves its API in the build state as CurrentApi, so after this form the current API is
  // the one named `unused`.
  FormResult declared = DefApi(ostrum::ArrayToList(api_form), env);
  if (declared.error.failed()) return declared;
  DeviceApi* api = UnwrapApi(declared.value);
  // A body with only api-read, or with an empty api-write, gets this far without an error. The
  // call to front() below depends on this check.
  if (api == nullptr || api->Write.empty()) {
    return ostrum::Fail(fmt::format("Sequence {} must declare its template command with api-write",
                                    ostrum::TextOf(sequence_name)),
                        env);
  }

  base::Result<std::vector<std::uint8_t>> packed = ByteArray(definition);
  if (packed.error.failed()) return ostrum::Fail(packed.error.message(), env);
  // `payload` stays bound to the template bytes afterwards.
  const ApiCommand& command = *api->Write.front();
  base::Result<Bytes> stream = SerializeWithPayload(command, ostrum::MakeByteArrayCell(packed.value));
  if (stream.error.failed()) return {nullptr, stream.error};

  const std::string instructions_binding = PieceName(template_name, kInstructionsSuffix);
  // Looked up in the global environment only, so a local binding of T-instructions around the form
  // has no effect here, unlike one of T-template.
  Data* instructions = ostrum::Global->ValueOf(ostrum::Intern(instructions_binding));
  if (!ostrum::IsByteArray(instructions)) {
    return ostrum::Fail(fmt::format("Couldn't find instruction bytes named {}.", instructions_binding), env);
  }

  Sequence* sequence = base::gc::New<Sequence>();
  sequence->Protocol = command.Protocol;
  sequence->TemplateName = MakeText(ostrum::TextOf(template_name));
  sequence->SequenceName = MakeText(ostrum::TextOf(sequence_name));
  sequence->ApiName = MakeText(ostrum::TextOf(api_name));
  // Template bytes and instructions are copied into the record. Binding T-instructions again
  // therefore changes nothing in an existing sequence; the sequence form has to run again.
  sequence->TemplateBytes.assign(stream.value.begin(), stream.value.end());
  sequence->Instructions = InstructionValues(ostrum::ByteArrayOf(instructions)->bytes);
  sequence->RewriteApis = RewriteApisOf(template_name);
  // The name comes from the template, not from the sequence, so a second sequence over the same
  // template replaces the first.
  return BindGlobal(PieceName(template_name, kSequenceSuffix), Wrap(sequence));
}

}  // namespace device::support
