/*
 * Turns the values held in an expanded definition's Fields into little-endian bytes and back, and
 * keeps a path lookup for those fields on the definition. Packing runs from ByteArray through
 * PackInto to AddFieldToByteArray and stops at the first field that fails, so a caller's buffer
 * may be partly written by then. PopulateFromBytes goes the other way and overwrites the values in
 * place, once lengths and offsets have been checked for the whole definition. The lookup is built
 * on first use and published through an atomic pointer.
 */
#include "device/support/packing.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ostrum/symbols.h"

namespace device::support {

// The match is exact and case-sensitive. An unknown name is no error: it becomes kOther, which
// packing passes over.
FieldKind KindOf(std::string_view type_name) {
  if (type_name == "uint8") return FieldKind::kUint8;
  if (type_name == "uint16") return FieldKind::kUint16;
  if (type_name == "uint24") return FieldKind::kUint24;
  if (type_name == "uint32") return FieldKind::kUint32;
  if (type_name == "float32") return FieldKind::kFloat32;
  if (type_name == "varstring") return FieldKind::kVarstring;
  if (type_name == "bytearray") return FieldKind::kBytearray;
  return FieldKind::kOther;
}

int NumberWidth(FieldKind kind) {
  switch (kind) {
    case FieldKind::kUint8:
      return 1;
    case FieldKind::kUint16:
      return 2;
    case FieldKind::kUint24:
      return 3;
    case FieldKind::kUint32:
    case FieldKind::kFloat32:
      return 4;
    default:
      return 0;
  }
}

// The loop ends only after a push, so an empty path gives one step with an empty name, and a
// trailing slash adds an empty last step.
GcVector<PathStep> SplitPath(std::string_view path) {
  GcVector<PathStep> steps;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    // With no slash left, `slash` is npos and substr takes the whole remainder as the last piece.
    std::string_view piece = path.substr(0, slash);
    PathStep step;
    step.name = piece;
    std::int32_t number = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // from_chars stops at the first character it cannot use, so the end check is what keeps "1x" a
    // name. A minus sign is accepted: "-1" becomes index -1.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) {
      step.is_index = true;
      step.index = number;
    }
    steps.push_back(step);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return steps;
}

namespace {

// The steps and the map keys are views, so the text behind field.path() must stay in place as long
// as the index. Positions are stored too, so Fields must not be reordered once this has run.
FieldIndex* BuildIndex(const ExpandedDeviceStructureDefinition* definition) {
  FieldIndex* index = base::gc::New<FieldIndex>();
  index->plans.reserve(definition->Fields.size());
  for (std::size_t i = 0; i < definition->Fields.size(); ++i) {
    const ExpandedField& field = definition->Fields[i];
    FieldPlan plan;
    plan.kind = KindOf(field.FieldDefinition->type_name());
    plan.steps = SplitPath(field.path());
    plan.name_symbol = ostrum::Intern(field.FieldDefinition->name());
    if (field.FieldDefinition->DeferredValidationCode != nullptr) index->has_validation_code = true;
    index->plans.push_back(std::move(plan));
    // emplace leaves an existing key alone, which is what makes the first of two equal paths win.
    index->by_path.emplace(field.path(), i);
  }
  return index;
}

}  // namespace

const FieldIndex& IndexOf(ExpandedDeviceStructureDefinition* definition) {
  // Acquire pairs with the release in the exchange below: a task that sees the pointer also sees
  // the filled index behind it.
  FieldIndex* index = definition->Index.load(std::memory_order_acquire);
  if (index != nullptr) return *index;
  FieldIndex* built = BuildIndex(definition);
  // Two tasks may build at once; the first one stored wins and the other
  // copy is left to the collector.
  if (definition->Index.compare_exchange_strong(index, built, std::memory_order_acq_rel)) return *built;
  // The failed exchange has loaded the winner's pointer into `index`, so it is no longer null
  // here.
  return *index;
}

// The whole text must match, leading slash included. The result points at the element inside
// Fields, so writes through it change the definition.
ExpandedField* FieldAtPath(ExpandedDeviceStructureDefinition* definition, std::string_view path) {
  const FieldIndex& index = IndexOf(definition);
  auto it = index.by_path.find(path);
  return it == index.by_path.end() ? nullptr : &definition->Fields[it->second];
}

// Each check comes before the first store, so a field that fails leaves the buffer as it was.
// `room` limits varstrings only; the other kinds are held to the buffer alone.
base::Error AddFieldToByteArray(const ExpandedField& field, std::span<std::uint8_t> buffer, std::int64_t room) {
  const FieldKind kind = KindOf(field.FieldDefinition->type_name());
  const std::int64_t size = static_cast<std::int64_t>(buffer.size());
  auto outside = [&](std::int64_t count) {
    return base::Error::Format("field {} ({} bytes at offset {}) does not fit the {}-byte buffer", field.path(),
                               count, field.Offset, size);
  };
  // Subtracting the offset from the size cannot overflow once the offset is known not to be
  // negative. Four bytes at offset 4 of a 6-byte buffer fail, since 4 > 6 - 4.
  auto fits = [&](std::int64_t count) { return field.Offset >= 0 && count <= size - field.Offset; };
  std::uint8_t* at = buffer.data() + field.Offset;
  switch (kind) {
    case FieldKind::kUint8:
    case FieldKind::kUint16:
    case FieldKind::kUint24:
    case FieldKind::kUint32:
    case FieldKind::kFloat32: {
      const int width = NumberWidth(kind);
      if (!fits(width)) return outside(width);
      // Low byte first, and bits above the width are dropped: 70000 is 0x11170, so a uint16 writes
      // 70 11. A float32 goes the same way, so Value must hold its bit pattern.
      for (int k = 0; k < width; ++k) at[k] = static_cast<std::uint8_t>(field.Value >> (8 * k));
      return {};
    }
    case FieldKind::kVarstring: {
      // A value that is not a string writes nothing, not even the terminating 0; the buffer keeps
      // what it had, which is 0 when ByteArray made it.
      if (ostrum::TagOf(field.ValueInterface) != ostrum::StringType) return {};
      std::string_view text = ostrum::TextOf(field.ValueInterface);
      const std::int64_t count = static_cast<std::int64_t>(text.size()) + 1;
      if (count > room) {
        return base::Error::Format("varstring field {} holds {} bytes with its terminating 0 but has room for {}",
                                   field.path(), count, room);
      }
      if (!fits(count)) return outside(count);
      std::memcpy(at, text.data(), text.size());
      at[text.size()] = 0;
      return {};
    }
    case FieldKind::kBytearray: {
      const std::int64_t declared = field.FieldDefinition->Size;
      const ostrum::ByteArray* held = ostrum::ByteArrayOf(field.ValueInterface);
      if (held == nullptr) {
        if (!fits(declared)) return outside(declared);
        // The zeros are written out because a buffer given to PackInto may hold other bytes.
        std::memset(at, 0, static_cast<std::size_t>(declared));
        return {};
      }
      const std::int64_t count = static_cast<std::int64_t>(held->bytes.size());
      // A wrong count is neither padded nor cut here; whoever sets the value must match the
      // declared size.
      if (count != declared) {
        return base::Error::Format("bytearray array size does not match field size (field size: {} actual size: {})",
                                   declared, count);
      }
      if (!fits(count)) return outside(count);
      // An empty vector may have a null data pointer, which memcpy must not be given even for a
      // length of 0.
      if (count > 0) std::memcpy(at, held->bytes.data(), static_cast<std::size_t>(count));
      return {};
    }
    case FieldKind::kOther:
      return {};
  }
  return {};
}

// Lets a varstring run to the end of the buffer, which suits only a field with nothing after it.
base::Error AddFieldToByteArray(const ExpandedField& field, std::span<std::uint8_t> buffer) {
  return AddFieldToByteArray(field, buffer, static_cast<std::int64_t>(buffer.size()) - field.Offset);
}

base::Error PackInto(ExpandedDeviceStructureDefinition* definition, std::span<std::uint8_t> buffer) {
  if (definition->Size < 0 || static_cast<std::int64_t>(buffer.size()) < definition->Size) {
    return base::Error::Format("a buffer of {} bytes cannot hold the {}-byte struct", buffer.size(),
                               definition->Size);
  }
  // From here on Size is the limit, not the caller's buffer: bytes past it are never touched.
  std::span<std::uint8_t> packed = buffer.first(static_cast<std::size_t>(definition->Size));
  const std::size_t count = definition->Fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    const ExpandedField& field = definition->Fields[i];
    // A varstring ends its own structure; only when it also ends the buffer
    // may its text run on. Inside a nested structure it has its declared
    // room, so a longer text never spills over the fields after it.
    std::int64_t room = definition->Size - field.Offset;
    // For a varstring at offset 0 of a 2-byte struct with a field after it, 2 - 0 is cut to the
    // declared 1.
    if (i + 1 < count) room = std::min(room, field.FieldDefinition->Size);
    base::Error error = AddFieldToByteArray(field, packed, room);
    if (error.failed()) return error;
  }
  return {};
}

base::Result<std::vector<std::uint8_t>> ByteArray(ExpandedDeviceStructureDefinition* definition) {
  if (definition->Size < 0) return base::Error::Format("struct has a negative size {}", definition->Size);
  // The zero fill decides what padding holds: a uint8 of 1 before a uint32 packs as 01 00 00 00
  // and then the number.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(definition->Size), 0);
  base::Error error = PackInto(definition, buffer);
  if (error.failed()) return error;
  return buffer;
}

base::Error PopulateFromBytes(ExpandedDeviceStructureDefinition* definition, std::span<const std::uint8_t> bytes) {
  const std::int64_t available = static_cast<std::int64_t>(bytes.size());
  if (available < definition->Size) {
    return base::Error::Format("{} bytes are too few to fill the struct, which takes {}", available,
                               definition->Size);
  }
  // Every field lies within Size as expansion and filling place them; the
  // checks below only guard against a definition changed by hand.
  for (ExpandedField& field : definition->Fields) {
    // This pass finishes before the next one assigns anything, so a bad field leaves all the
    // values unchanged.
    if (field.Offset < 0 || field.Size < 0 || field.Size > available - field.Offset) {
      return base::Error::Format("field {} ({} bytes at offset {}) lies beyond the {} bytes read", field.path(),
                                 field.Size, field.Offset, available);
    }
  }
  const std::size_t count = definition->Fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    ExpandedField& field = definition->Fields[i];
    const std::uint8_t* at = bytes.data() + field.Offset;
    const FieldKind kind = KindOf(field.FieldDefinition->type_name());
    if (kind == FieldKind::kBytearray) {
      // Value is left alone, as packing does not read it for this kind.
      field.ValueInterface = ostrum::MakeByteArrayCell(std::span<const std::uint8_t>(at, field.Size));
      continue;
    }
    if (kind == FieldKind::kVarstring) {
      // The text up to its terminating 0, within the room packing gives it:
      // the rest of the reply for the last field, its declared size inside.
      std::int64_t room = available - field.Offset;
      if (i + 1 < count) room = std::min(room, field.FieldDefinition->Size);
      // The declared size was not checked above; a negative one would turn into a huge length in
      // the cast.
      room = std::max<std::int64_t>(room, 0);
      const auto* end = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(room)));
      const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - at) : static_cast<std::size_t>(room);
      field.ValueInterface = ostrum::MakeStringCell(std::string_view(reinterpret_cast<const char*>(at), length));
    }
    // A constant wins over the byte received. Varstrings also come through here and get a Value
    // besides their text.
    if (field.FieldDefinition->IsConstant) {
      field.Value = field.FieldDefinition->Constant;
      continue;
    }
    std::uint32_t value = 0;
    // Value takes 32 bits, and a shift by 32 or more would be undefined. The bytes 56 34 12 give
    // 0x123456.
    const std::int64_t used = std::min<std::int64_t>(field.Size, 4);
    for (std::int64_t k = 0; k < used; ++k) value |= static_cast<std::uint32_t>(at[k]) << (8 * k);
    field.Value = value;
  }
  return {};
}

}  // namespace device::support
