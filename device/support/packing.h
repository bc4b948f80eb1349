// Packing of expanded structures into little-endian byte buffers and back,
// and the per-definition index that every conversion uses: the fields by
// path, each field's path split into steps once, its type as a kind, and
// the symbol of its name.
//
// Every write and read is checked against the buffer: a field that would
// lie outside it is an error, never a write or read past its end.
//
// Thread-safety: the values in an expanded structure belong to the
// conversion in progress; conversions of one structure must run one after
// another (the runtime holds the device's lock). Building the index is safe
// from any task.
#ifndef ZEL_DEVICE_SUPPORT_PACKING_H_
#define ZEL_DEVICE_SUPPORT_PACKING_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/gc.h"
#include "device/support/declarations.h"
#include "ostrum/data.h"

namespace device::support {

enum class FieldKind : std::uint8_t {
  kUint8,
  kUint16,
  kUint24,
  kUint32,
  kFloat32,
  kVarstring,
  kBytearray,
  kOther,  // not a built-in type: writes and reads nothing
};

FieldKind KindOf(std::string_view type_name);
// Bytes that packing writes for a number of this kind (0 for the others).
int NumberWidth(FieldKind kind);

// One piece of a path between slashes. A piece that reads as a decimal
// number fitting a signed 32-bit integer indexes a list; any other names an
// object member.
struct PathStep {
  bool is_index = false;
  std::int32_t index = 0;
  std::string_view name;  // the piece's text (also for an index)
};

struct FieldPlan {
  FieldKind kind = FieldKind::kOther;
  GcVector<PathStep> steps;
  ostrum::Data* name_symbol = nullptr;  // the interned field name
};

struct FieldIndex {
  // Parallel to the definition's Fields.
  GcVector<FieldPlan> plans;
  std::unordered_map<std::string_view, std::size_t, std::hash<std::string_view>, std::equal_to<>,
                     base::gc::Allocator<std::pair<const std::string_view, std::size_t>>>
      by_path;
  // Some field carries deferred validation code.
  bool has_validation_code = false;
};

// The steps of a path ("/a/0/b" gives a, 0, b). Views into the path.
GcVector<PathStep> SplitPath(std::string_view path);

// The definition's index, built on first use. Fields that share a path
// (two fields of one name) are found under the first.
const FieldIndex& IndexOf(ExpandedDeviceStructureDefinition* definition);

// The expanded field with that path, or null.
ExpandedField* FieldAtPath(ExpandedDeviceStructureDefinition* definition, std::string_view path);

// Packing: a buffer of the definition's Size bytes holding every field.
// Fails when a field does not fit (a bytearray holding the wrong number of
// bytes, a varstring text longer than its room, an offset outside the
// buffer).
base::Result<std::vector<std::uint8_t>> ByteArray(ExpandedDeviceStructureDefinition* definition);

// Packs into a buffer the caller provides; it must hold at least Size
// bytes. The bytes the fields do not cover are left as they are.
base::Error PackInto(ExpandedDeviceStructureDefinition* definition, std::span<std::uint8_t> buffer);

// Writes one field into the buffer at its offset. `room` is how many bytes
// a varstring may take from its offset (its terminating 0 included).
base::Error AddFieldToByteArray(const ExpandedField& field, std::span<std::uint8_t> buffer,
                                std::int64_t room);
base::Error AddFieldToByteArray(const ExpandedField& field, std::span<std::uint8_t> buffer);

// Unpacking: sets every field from the bytes (a varstring also takes its
// text, up to its terminating 0). A run shorter than the definition's Size
// is refused before anything changes.
base::Error PopulateFromBytes(ExpandedDeviceStructureDefinition* definition, std::span<const std::uint8_t> bytes);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_PACKING_H_
