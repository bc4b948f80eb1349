// Flattening of structures into atomic fields with paths and offsets.
#include <string>

#include "device/support/declarations.h"

namespace device::support {
namespace {

// Walks a structure definition depth first and appends an entry to the target for each atomic
// field it meets, so nested structures dissolve into one flat list. AddDefinition and AddField
// call each other, handing the path down as a prefix. The target's Size is both the total so far
// and the point where the next field is placed. ExpandStructure runs one walk per direction, and
// an error at any depth ends the whole expansion.
class Expander {
 public:
  Expander(IDeclaration* owner, ExpandedDeviceStructureDefinition* target, std::uint32_t direction)
      : owner_(owner), target_(target), direction_(direction) {}

  base::Error AddDefinition(const DeviceStructureDefinition* definition, const std::string& prefix) {
    if (definition == nullptr) return {};
    for (DeviceField* field : definition->Fields) {
      base::Error error = AddField(field, prefix);
      if (error.failed()) return error;
    }
    return {};
  }

 private:
  base::Error AddField(DeviceField* field, const std::string& prefix) {
    const bool atomic = IsAtomic(field);
    const DeviceStructure* nested = nullptr;
    if (!atomic) {
      nested = owner_ == nullptr ? nullptr : owner_->GetStructureNamed(field->type_name());
      if (nested == nullptr) {
        return base::Error::Format("Field {} names struct {}, which is not declared", field->name(),
                                   field->type_name());
      }
      // open_ holds only the structures on the way down to this field, so two sibling fields may
      // share a struct, while one that reaches itself is refused before the recursion becomes
      // endless. The outermost structure is not in the list, so a cycle through it is found on its
      // second visit.
      for (const DeviceStructure* open : open_) {
        if (open == nested) {
          return base::Error::Format("Struct {} contains itself through field {}", nested->name(),
                                     field->name());
        }
      }
    }
    for (std::int64_t i = 0; i < field->RepeatCount; ++i) {
      std::string path = prefix;
      path += '/';
      path += field->name();
      // An array field "pos" with two repeats under an empty prefix gives "/pos/0" and "/pos/1"; a
      // plain one gives "/pos".
      if (field->IsArray) {
        path += '/';
        path += std::to_string(i);
      }
      if (atomic) {
        if (static_cast<std::int64_t>(target_->Fields.size()) >= kMaxExpandedFields) {
          return base::Error::Format("struct expands to more than {} fields", kMaxExpandedFields);
        }
        const std::int64_t alignment = AlignmentOf(field->type_name());
        std::int64_t padding = 0;
        // Padding is measured from the start of the outermost structure: with Size 6 and alignment
        // 4, the remainder 2 gives padding 2 and offset 8.
        if (field->Aligned && target_->Size != 0 && target_->Size % alignment != 0) {
          padding = alignment - target_->Size % alignment;
        }
        ExpandedField expanded;
        expanded.FieldDefinition = field;
        expanded.Path = MakeText(path);
        expanded.Offset = target_->Size + padding;
        expanded.Size = field->Size;
        if (field->IsConstant) expanded.Value = field->Constant;
        target_->Size = expanded.Offset + expanded.Size;
        target_->Fields.push_back(expanded);
      } else {
        open_.push_back(nested);
        base::Error error = AddDefinition(nested->DefinitionFor(direction_), path);
        open_.pop_back();
        if (error.failed()) return error;
      }
    }
    return {};
  }

  IDeclaration* owner_;
  ExpandedDeviceStructureDefinition* target_;
  std::uint32_t direction_;
  GcVector<const DeviceStructure*> open_;  // the nested structures being expanded
};

}  // namespace

base::Result<ExpandedDeviceStructure*> ExpandStructure(const DeviceStructure* structure,
                                                      IDeclaration* owner) {
  ExpandedDeviceStructure* expanded = base::gc::New<ExpandedDeviceStructure>();
  expanded->Name = structure->Name;
  expanded->Parent = owner;
  // Each direction gets its own definition and walker, so offsets start again at 0.
  for (std::uint32_t direction : {kOutgoing, kIncoming}) {
    ExpandedDeviceStructureDefinition* definition = base::gc::New<ExpandedDeviceStructureDefinition>();
    definition->Parent = expanded;
    Expander expander(owner, definition, direction);
    base::Error error = expander.AddDefinition(structure->DefinitionFor(direction), "");
    if (error.failed()) return error.Wrap(fmt::format("Expanding struct {}", structure->name()));
    (direction == kOutgoing ? expanded->Outgoing : expanded->Incoming) = definition;
  }
  return expanded;
}

}  // namespace device::support
