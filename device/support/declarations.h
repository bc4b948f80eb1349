// The records a device description builds: declarations, structures with
// their two directional definitions, fields with their constraints, the
// flattened (expanded) form of every structure, and the rules that give a
// field type its validity, size and alignment.
//
// Memory: every record here is made with base::gc::New and lives in
// collected memory, because records hold Lisp cells (environments, code) and
// Lisp cells hold records (wrapped as host objects). Destructors never run,
// so records own no std::string and use collected containers only. Names are
// collected `ostrum::Text`s.
//
// Records reach Lisp code wrapped in host-object cells whose type texts are
// the k*Type constants below; Wrap/Unwrap* are the only places that pair a
// type text with a C++ type.
#ifndef ZEL_DEVICE_SUPPORT_DECLARATIONS_H_
#define ZEL_DEVICE_SUPPORT_DECLARATIONS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gc.h"
#include "ostrum/data.h"

namespace device::support {

struct DeviceApi;  // device_api.h
struct DeviceStructure;
struct DeviceStructureDefinition;
struct DeviceField;
struct ExpandedDeviceStructure;

template <typename T>
using GcVector = std::vector<T, base::gc::Allocator<T>>;

// Orders collected texts by their bytes (map keys are the records' names);
// transparent, so maps are searched with a plain string_view.
struct TextLess {
  using is_transparent = void;
  bool operator()(const ostrum::Text* a, const ostrum::Text* b) const { return a->view() < b->view(); }
  bool operator()(const ostrum::Text* a, std::string_view b) const { return a->view() < b; }
  bool operator()(std::string_view a, const ostrum::Text* b) const { return a < b->view(); }
};
template <typename T>
using NameMap = std::map<const ostrum::Text*, T, TextLess,
                         base::gc::Allocator<std::pair<const ostrum::Text* const, T>>>;

// The value stored under the name, or T{} when there is none.
template <typename T>
T FindNamed(const NameMap<T>& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? T{} : it->second;
}

// Stores the value under the name, replacing an earlier one (and its key).
template <typename T>
void StoreNamed(NameMap<T>& map, const ostrum::Text* name, T value) {
  auto it = map.find(name->view());
  if (it != map.end()) map.erase(it);
  map.emplace(name, value);
}

// The object type texts of wrapped records.
inline constexpr std::string_view kDeviceDeclarationType = "DeviceDeclaration";
inline constexpr std::string_view kDeviceStructureType = "DeviceStructure";
inline constexpr std::string_view kDeviceFieldType = "DeviceField";
inline constexpr std::string_view kDeviceApiType = "DeviceApi";
inline constexpr std::string_view kApiChunkType = "ApiChunk";
inline constexpr std::string_view kConstantReplacementType = "ConstantReplacement";
inline constexpr std::string_view kSequenceType = "Sequence";

// Directions: 0 is outgoing (written to the device); any other value selects
// the incoming definition.
inline constexpr std::uint32_t kOutgoing = 0;
inline constexpr std::uint32_t kIncoming = 1;

// ---- Constraints ----------------------------------------------------------

// Inclusive bounds; compared as unsigned 32-bit values.
struct Range {
  std::uint32_t Lo = 0;
  std::uint32_t Hi = 0;
  bool Validate(std::uint32_t v) const { return Lo <= v && v <= Hi; }
};

// An excluded range: Validate is true when the value lies outside it.
struct InvalidRange {
  std::uint32_t Lo = 0;
  std::uint32_t Hi = 0;
  bool Validate(std::uint32_t v) const { return v < Lo || v > Hi; }
};

// Allowed values, in the order added; duplicates are kept.
struct Values {
  GcVector<std::uint32_t> Vals;
  bool Validate(std::uint32_t v) const;
  void AddValue(std::uint32_t v) { Vals.push_back(v); }
};

// ---- Fields and structures ------------------------------------------------

struct DeviceField {
  const ostrum::Text* Name = nullptr;
  const ostrum::Text* TypeName = nullptr;
  bool Aligned = true;
  std::int64_t Size = 0;         // bytes of one element
  std::int64_t RepeatCount = 1;  // elements
  bool IsArray = false;
  bool IsConstant = false;
  std::uint32_t Constant = 0;
  Range* ValidRange = nullptr;           // none when null
  struct InvalidRange* InvalidRange = nullptr;  // none when null
  Values* ValidValues = nullptr;         // none when null
  ostrum::Data* DeferredValidationCode = nullptr;  // none when null
  ostrum::Data* ToJsonTransform = nullptr;         // none when null
  ostrum::Data* FromJsonTransform = nullptr;       // none when null

  std::string_view name() const { return Name->view(); }
  std::string_view type_name() const { return TypeName->view(); }
  // Size × RepeatCount.
  std::int64_t TotalSize() const { return Size * RepeatCount; }
};

struct DeviceStructureDefinition {
  DeviceStructure* Parent = nullptr;
  GcVector<DeviceField*> Fields;
  std::int64_t Size = 0;  // not maintained; SizeOf() is the byte count

  // Appends the field. Refused after a "varstring" field (which must stay
  // last) and when the definition would outgrow kMaxStructureBytes; the
  // fields added before stay.
  base::Error AddField(DeviceField* field);
  // The sum of TotalSize over the fields, without alignment padding.
  std::int64_t SizeOf() const;
};

class IDeclaration;

struct DeviceStructure {
  const ostrum::Text* Name = nullptr;
  IDeclaration* Parent = nullptr;
  bool Aligned = true;
  // Either may be null when a body gave that direction no definition (only
  // an `outgoing` or only an `incoming` section); expansion treats a missing
  // definition as one without fields.
  DeviceStructureDefinition* Outgoing = nullptr;
  DeviceStructureDefinition* Incoming = nullptr;

  std::string_view name() const { return Name->view(); }
  DeviceStructureDefinition* DefinitionFor(std::uint32_t direction) const {
    return direction == kOutgoing ? Outgoing : Incoming;
  }
};

struct ConstantReplacement {
  const ostrum::Text* FieldName = nullptr;
  std::uint32_t Constant = 0;
};

// ---- Expanded structures ----------------------------------------------------

struct ExpandedDeviceStructureDefinition;

// One atomic element of a structure after flattening.
struct ExpandedField {
  DeviceField* FieldDefinition = nullptr;  // shared by array elements and nested uses
  const ostrum::Text* Path = nullptr;      // "/a/0/b"
  std::int64_t Offset = 0;                 // byte offset in the packed structure
  std::uint32_t Value = 0;                 // the number; a float32's bit pattern
  // A varstring's text (a String cell) or a bytearray's bytes (a "[]byte"
  // cell); null when the field holds none.
  ostrum::Data* ValueInterface = nullptr;
  std::int64_t Size = 0;                   // bytes taken in the packed structure

  std::string_view path() const { return Path->view(); }
};

struct FieldIndex;  // packing.h

struct ExpandedDeviceStructureDefinition {
  ExpandedDeviceStructure* Parent = nullptr;
  GcVector<ExpandedField> Fields;
  std::int64_t Size = 0;  // packed length, padding included
  // The fields by path and their conversion plans, built by the first
  // conversion and kept (the fields never change after expansion).
  std::atomic<FieldIndex*> Index{nullptr};
};

struct ExpandedDeviceStructure {
  const ostrum::Text* Name = nullptr;
  IDeclaration* Parent = nullptr;
  // Always two distinct objects, even where the source definitions are one.
  ExpandedDeviceStructureDefinition* Outgoing = nullptr;
  ExpandedDeviceStructureDefinition* Incoming = nullptr;

  std::string_view name() const { return Name->view(); }
  ExpandedDeviceStructureDefinition* DefinitionFor(std::uint32_t direction) const {
    return direction == kOutgoing ? Outgoing : Incoming;
  }
};

// ---- Declarations ---------------------------------------------------------

// What device and application declarations share. Collected objects: the
// implementations are made with base::gc::New and never destroyed.
class IDeclaration {
 public:
  // Stores the structure under its name, replacing one of the same name.
  virtual void AddStructure(DeviceStructure* structure) = 0;
  // Expands every structure into the declaration's expanded structures.
  virtual base::Error Expand() = 0;
  // Null for an unknown name (always null for an application declaration).
  virtual DeviceApi* GetApiNamed(std::string_view name) const = 0;
  virtual ostrum::SymbolTableFrame* GetEnv() const = 0;
  // Null for an unknown name.
  virtual DeviceStructure* GetStructureNamed(std::string_view name) const = 0;

 protected:
  ~IDeclaration() = default;
};

class DeviceDeclaration final : public IDeclaration {
 public:
  GcVector<std::uint32_t> PIDs;
  const ostrum::Text* Name = nullptr;  // empty text until something names it
  std::uint32_t UsagePage = 0;
  std::uint32_t Usage = 0;
  // Runtime fields: written by the device runtime on connection and
  // disconnection while other tasks read them.
  std::atomic<std::uint32_t> VersionNumber{0};
  std::atomic<std::uint32_t> Handle{0};
  std::atomic<bool> Connected{false};
  ostrum::SymbolTableFrame* Env = nullptr;
  NameMap<DeviceStructure*> Structures;
  NameMap<ExpandedDeviceStructure*> ExpandedStructures;
  NameMap<DeviceApi*> Apis;
  // Runtime: which sequence APIs run; guarded by runtime_mutex.
  NameMap<bool> ApiSequenceRunning;
  ostrum::Data* InitCode = nullptr;      // the unevaluated forms of `init`
  ostrum::Data* ShutdownCode = nullptr;  // the unevaluated forms of `shutdown`
  std::atomic<ostrum::Data*> CachedSettings{nullptr};
  std::atomic<std::uint32_t> MainDeviceProductId{0};
  std::atomic<bool> SupportsDirectWrite{false};
  std::atomic<bool> SupportsKeyBlink{false};
  // For the runtime's ApiSequenceRunning (never destroyed; a pthread mutex
  // holds no resources).
  std::mutex runtime_mutex;

  // A new declaration with these product ids, an empty name and empty maps.
  static DeviceDeclaration* Make(GcVector<std::uint32_t> pids);

  std::string_view name() const { return Name->view(); }

  void AddStructure(DeviceStructure* structure) override;
  base::Error Expand() override;
  DeviceApi* GetApiNamed(std::string_view name) const override;
  ostrum::SymbolTableFrame* GetEnv() const override { return Env; }
  DeviceStructure* GetStructureNamed(std::string_view name) const override;

  // Stores the API under its name, replacing one of the same name.
  void AddApi(DeviceApi* api);
  ExpandedDeviceStructure* GetExpandedStructureNamed(std::string_view name) const;
};

// ---- Expansion (layout) -----------------------------------------------------

// Flattens both directions of the structure, nested structures resolved in
// `owner` (the structure's own declaration). Fails when a structure-typed
// field names no structure of the owner, when structures nest in a cycle, or
// when the flattened structure would exceed kMaxExpandedFields.
base::Result<ExpandedDeviceStructure*> ExpandStructure(const DeviceStructure* structure,
                                                      IDeclaration* owner);

// ---- Field types ----------------------------------------------------------

// Bounds that keep a declaration from exhausting memory while it loads.
inline constexpr std::int64_t kMaxRepeatCount = 65536;
inline constexpr std::int64_t kMaxFieldSize = 1 << 20;       // `size` of one element
inline constexpr std::int64_t kMaxStructureBytes = 1 << 20;  // unpadded definition size
inline constexpr std::int64_t kMaxExpandedFields = 1 << 20;

// The text of a type cell: a symbol's or a string's; empty for anything else.
std::string_view TypeNameOf(const ostrum::Data* type);
// True for "uint8", "uint16", "uint24", "uint32", "float32", "varstring" and
// "bytearray".
bool IsBuiltinType(std::string_view type_name);
// A built-in name, or a name whose value in the current declaration's
// environment is a wrapped structure of that very name.
bool IsValidType(const ostrum::Data* type);
// The size of one element: the built-in's size, or the unpadded size of the
// structure's definition for the direction (0 when it cannot be found).
std::int64_t FieldSizeOf(const ostrum::Data* type, std::uint32_t direction);
std::int64_t FieldSizeOf(std::string_view type_name, std::uint32_t direction);
bool IsAtomic(const DeviceField* field);
std::int64_t AlignmentOf(std::string_view type_name);

// ---- Wrapping -------------------------------------------------------------

ostrum::Data* Wrap(DeviceDeclaration* declaration);
ostrum::Data* Wrap(DeviceStructure* structure);
ostrum::Data* Wrap(DeviceField* field);
ostrum::Data* Wrap(DeviceApi* api);
ostrum::Data* Wrap(ConstantReplacement* replacement);
// The record when the cell wraps one of that kind, else null.
DeviceDeclaration* UnwrapDeclaration(const ostrum::Data* d);
DeviceStructure* UnwrapStructure(const ostrum::Data* d);
DeviceField* UnwrapField(const ostrum::Data* d);
DeviceApi* UnwrapApi(const ostrum::Data* d);
ConstantReplacement* UnwrapConstantReplacement(const ostrum::Data* d);

// A collected text.
inline const ostrum::Text* MakeText(std::string_view text) { return ostrum::Text::Make(text); }

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_DECLARATIONS_H_
