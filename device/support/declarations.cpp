/*
 * Holds what a device description declares and answers questions about its field types. A
 * declaration collects structures and APIs by name; Expand then derives the expanded structures
 * from the collected ones. Type names are looked up in a fixed table first and otherwise through
 * State().CurrentDeclaration, so that must be set before structure-typed fields are checked or
 * sized. Declared objects travel through Lisp code as tagged cells made by Wrap and opened by the
 * matching unwrap function. The build state is a single process-wide object, and BuildStateGuard
 * takes the mutex that goes with it.
 */
#include "device/support/declarations.h"

#include <algorithm>
#include <array>

#include "base/recursive_timed_mutex.h"
#include "device/support/build_state.h"
#include "device/support/device_api.h"
#include "ostrum/environment.h"
#include "ostrum/symbols.h"

namespace device::support {

// ---- Constraints and definitions --------------------------------------------

bool Values::Validate(std::uint32_t v) const {
  // With no values listed, nothing validates.
  return std::find(Vals.begin(), Vals.end(), v) != Vals.end();
}

// Both checks come before the push, so a refused field leaves the definition unchanged. Looking at
// the last field is enough: once a varstring is in place, no further field gets past it.
base::Error DeviceStructureDefinition::AddField(DeviceField* field) {
  if (!Fields.empty() && Fields.back()->type_name() == "varstring") {
    return base::Error("varstring fields can only be the last field in a struct");
  }
  // The limit is inclusive: a total of exactly kMaxStructureBytes is accepted.
  if (SizeOf() + field->TotalSize() > kMaxStructureBytes) {
    return base::Error::Format("struct would take more than {} bytes with field {}", kMaxStructureBytes,
                               field->name());
  }
  Fields.push_back(field);
  return {};
}

// Adds up the fields' own totals and puts nothing between them for alignment.
std::int64_t DeviceStructureDefinition::SizeOf() const {
  std::int64_t total = 0;
  for (const DeviceField* field : Fields) total += field->TotalSize();
  return total;
}

// ---- Declarations -------------------------------------------------------------

DeviceDeclaration* DeviceDeclaration::Make(GcVector<std::uint32_t> pids) {
  DeviceDeclaration* declaration = base::gc::New<DeviceDeclaration>();
  declaration->PIDs = std::move(pids);
  declaration->Name = MakeText("");
  return declaration;
}

// The name is the lookup key, so it must be set before the structure is added.
void DeviceDeclaration::AddStructure(DeviceStructure* structure) {
  StoreNamed(Structures, structure->Name, structure);
}

// Stops at the first structure that fails. Expansions stored before that stay in
// ExpandedStructures, so after an error the map may be partly filled.
base::Error DeviceDeclaration::Expand() {
  for (const auto& [name, structure] : Structures) {
    base::Result<ExpandedDeviceStructure*> expanded = ExpandStructure(structure, this);
    if (expanded.error.failed()) return expanded.error;
    StoreNamed(ExpandedStructures, name, expanded.value);
  }
  return {};
}

DeviceApi* DeviceDeclaration::GetApiNamed(std::string_view name) const { return FindNamed(Apis, name); }

DeviceStructure* DeviceDeclaration::GetStructureNamed(std::string_view name) const {
  return FindNamed(Structures, name);
}

void DeviceDeclaration::AddApi(DeviceApi* api) { StoreNamed(Apis, api->Name, api); }

// Finds only what Expand has stored, so adding a structure is not enough to make it visible here.
ExpandedDeviceStructure* DeviceDeclaration::GetExpandedStructureNamed(std::string_view name) const {
  return FindNamed(ExpandedStructures, name);
}

// ---- Field types ----------------------------------------------------------------

namespace {

struct BuiltinType {
  std::string_view name;
  std::int64_t size;
  std::int64_t alignment;
};

// The alignment of uint24 is 3, not a power of two, so an offset cannot be rounded up to it with a
// bit mask.
constexpr std::array<BuiltinType, 7> kBuiltinTypes = {{
    {"uint8", 1, 1},
    {"uint16", 2, 2},
    {"uint24", 3, 3},
    {"uint32", 4, 4},
    {"float32", 4, 4},
    {"varstring", 1, 1},
    {"bytearray", 1, 1},
}};

const BuiltinType* FindBuiltin(std::string_view name) {
  for (const BuiltinType& type : kBuiltinTypes) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

}  // namespace

// Symbols and strings both name types; anything else gives an empty name, which matches no
// built-in type.
std::string_view TypeNameOf(const ostrum::Data* type) {
  std::uint8_t tag = ostrum::TagOf(type);
  if (tag != ostrum::SymbolType && tag != ostrum::StringType) return {};
  return ostrum::TextOf(type);
}

bool IsBuiltinType(std::string_view type_name) { return FindBuiltin(type_name) != nullptr; }

// Built-in names are accepted without a current declaration. Other names are evaluated as symbols
// in the current declaration's environment and must be bound to a wrapped structure.
bool IsValidType(const ostrum::Data* type) {
  std::string_view name = TypeNameOf(type);
  if (IsBuiltinType(name)) return true;
  if (name.empty()) return false;
  IDeclaration* declaration = State().CurrentDeclaration;
  if (declaration == nullptr || declaration->GetEnv() == nullptr) return false;
  DeviceStructure* structure =
      UnwrapStructure(declaration->GetEnv()->ValueOf(ostrum::Intern(name)));
  // The structure must carry the name it was looked up by: if x is bound to a structure named
  // settings, x is still not a valid type.
  return structure != nullptr && structure->name() == name;
}

// The direction matters only for structures, whose definition may differ by direction; uint24 is 3
// either way. A result of 0 can mean no current declaration, an unknown name, no definition for
// that direction, or a definition without fields.
std::int64_t FieldSizeOf(std::string_view type_name, std::uint32_t direction) {
  if (const BuiltinType* builtin = FindBuiltin(type_name)) return builtin->size;
  IDeclaration* declaration = State().CurrentDeclaration;
  if (declaration == nullptr) return 0;
  DeviceStructure* structure = declaration->GetStructureNamed(type_name);
  if (structure == nullptr) return 0;
  DeviceStructureDefinition* definition = structure->DefinitionFor(direction);
  return definition == nullptr ? 0 : definition->SizeOf();
}

std::int64_t FieldSizeOf(const ostrum::Data* type, std::uint32_t direction) {
  return FieldSizeOf(TypeNameOf(type), direction);
}

bool IsAtomic(const DeviceField* field) { return IsBuiltinType(field->type_name()); }

// Names outside the table, structures included, get 1 and so ask for no alignment.
std::int64_t AlignmentOf(std::string_view type_name) {
  const BuiltinType* builtin = FindBuiltin(type_name);
  return builtin == nullptr ? 1 : builtin->alignment;
}

// ---- Wrapping -------------------------------------------------------------------

namespace {

// static_cast checks nothing at run time, so the comparison of type names is what makes the cast
// valid. Each T must be paired with the same constant that its Wrap overload stores; other cells
// give null.
template <typename T>
T* Unwrap(const ostrum::Data* d, std::string_view type) {
  if (ostrum::TagOf(d) != ostrum::ExtObjectType || ostrum::ExtTypeOf(d) != type) return nullptr;
  return static_cast<T*>(ostrum::ExtObjectOf(d));
}

}  // namespace

ostrum::Data* Wrap(DeviceDeclaration* declaration) {
  return ostrum::MakeExtObjectCell(kDeviceDeclarationType, declaration);
}
ostrum::Data* Wrap(DeviceStructure* structure) {
  return ostrum::MakeExtObjectCell(kDeviceStructureType, structure);
}
ostrum::Data* Wrap(DeviceField* field) { return ostrum::MakeExtObjectCell(kDeviceFieldType, field); }
ostrum::Data* Wrap(DeviceApi* api) { return ostrum::MakeExtObjectCell(kDeviceApiType, api); }
ostrum::Data* Wrap(ConstantReplacement* replacement) {
  return ostrum::MakeExtObjectCell(kConstantReplacementType, replacement);
}

DeviceDeclaration* UnwrapDeclaration(const ostrum::Data* d) {
  return Unwrap<DeviceDeclaration>(d, kDeviceDeclarationType);
}
DeviceStructure* UnwrapStructure(const ostrum::Data* d) {
  return Unwrap<DeviceStructure>(d, kDeviceStructureType);
}
DeviceField* UnwrapField(const ostrum::Data* d) { return Unwrap<DeviceField>(d, kDeviceFieldType); }
DeviceApi* UnwrapApi(const ostrum::Data* d) { return Unwrap<DeviceApi>(d, kDeviceApiType); }
ConstantReplacement* UnwrapConstantReplacement(const ostrum::Data* d) {
  return Unwrap<ConstantReplacement>(d, kConstantReplacementType);
}

// ---- Build state ----------------------------------------------------------------

namespace {

// The mutex is recursive, so a thread that holds it can create further guards without blocking
// itself.
base::RecursiveTimedMutex& BuildMutex() {
  static base::RecursiveTimedMutex mutex;
  return mutex;
}

}  // namespace

// Created on first use. This call takes no lock; holding a BuildStateGuard is up to the caller.
BuildState& State() {
  static BuildState state;
  return state;
}

// Waits at most kBuildWaitLimit. Construction completes even when the lock was not obtained, and
// held_ records which happened.
BuildStateGuard::BuildStateGuard() : held_(BuildMutex().try_lock_for(kBuildWaitLimit)) {}

// Unlocking a mutex this guard never acquired would be invalid, hence the test. Nested guards each
// release their own level.
BuildStateGuard::~BuildStateGuard() {
  if (held_) BuildMutex().unlock();
}

}  // namespace device::support
