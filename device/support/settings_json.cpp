#include "device/support/settings_json.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/support/packing.h"
#include "device/support/validation.h"
#include "ostrum/json.h"
#include "ostrum/lists.h"

namespace device::support {

using ostrum::Data;

namespace {

// ---- Filling ---------------------------------------------------------------

// Objects with more members than this are looked up through a hash map.
constexpr std::size_t kLinearLookupLimit = 8;

using MemberMap = std::unordered_map<std::string_view, Data*, std::hash<std::string_view>, std::equal_to<>,
                                     base::gc::Allocator<std::pair<const std::string_view, Data*>>>;

// A container reached on the way to a field, with its elements laid out
// once so that the fields after it find their members without walking the
// list again.
class Container {
 public:
  explicit Container(Data* value) : value_(value) {}

  Data* value() const { return value_; }

  // The element at the index; nil beyond the end.
  Data* Element(std::int32_t index) {
    if (index < 0) return nullptr;
    Prepare();
    return static_cast<std::size_t>(index) < elements_.size() ? elements_[index] : nullptr;
  }

  // The value of the member with that name; nil when absent or when the
  // container is not an association list of pairs.
  Data* Member(std::string_view name) {
    if (!ostrum::IsConsType(value_)) return nullptr;
    Prepare();
    if (!pairs_) return nullptr;
    if (members_ != nullptr) {
      auto it = members_->find(name);
      return it == members_->end() ? nullptr : it->second;
    }
    for (Data* pair : elements_) {
      if (pair != nullptr && KeyMatches(ostrum::Car(pair), name)) return ostrum::Cdr(pair);
    }
    return nullptr;
  }

 private:
  static bool KeyMatches(const Data* key, std::string_view name) {
    return ostrum::TagOf(key) == ostrum::StringType && ostrum::TextOf(key) == name;
  }

  void Prepare() {
    if (prepared_) return;
    prepared_ = true;
    elements_ = ostrum::ToArray(value_);
    pairs_ = ostrum::IsConsType(value_);
    for (Data* element : elements_) {
      if (element != nullptr && !ostrum::IsConsType(element)) pairs_ = false;
    }
    if (pairs_ && elements_.size() > kLinearLookupLimit) {
      members_ = base::gc::New<MemberMap>();
      members_->reserve(elements_.size());
      for (Data* pair : elements_) {
        if (pair == nullptr) continue;
        Data* key = ostrum::Car(pair);
        // The first member of a name is the one found, as with a plain walk.
        if (ostrum::TagOf(key) == ostrum::StringType) members_->emplace(ostrum::TextOf(key), ostrum::Cdr(pair));
      }
    }
  }

  Data* value_;
  bool prepared_ = false;
  bool pairs_ = false;
  ostrum::CellVector elements_;
  MemberMap* members_ = nullptr;
};

Data* Select(Container& container, const PathStep& step) {
  return step.is_index ? container.Element(step.index) : container.Member(step.name);
}

void Store(ExpandedField& field, FieldKind kind, Data* value) {
  switch (kind) {
    case FieldKind::kVarstring: {
      std::uint8_t tag = ostrum::TagOf(value);
      std::string_view text =
          (tag == ostrum::StringType || tag == ostrum::SymbolType) ? ostrum::TextOf(value) : std::string_view();
      field.ValueInterface = ostrum::MakeStringCell(text);
      field.Size = static_cast<std::int64_t>(text.size()) + 1;
      return;
    }
    case FieldKind::kBytearray: {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(field.FieldDefinition->Size, 0)),
                                      0);
      if (ostrum::IsConsType(value)) {
        std::size_t i = 0;
        for (Data* cell = value; i < bytes.size() && ostrum::NotNilP(cell) && ostrum::IsConsType(cell);
             cell = ostrum::Cdr(cell), ++i) {
          bytes[i] = static_cast<std::uint8_t>(ostrum::IntegerOf(ostrum::Car(cell)));
        }
      }
      field.ValueInterface = ostrum::MakeByteArrayCell(bytes);
      return;
    }
    case FieldKind::kFloat32: {
      float number = 0.0f;
      std::uint8_t tag = ostrum::TagOf(value);
      if (tag == ostrum::IntegerType) number = static_cast<float>(value->integer);
      if (tag == ostrum::FloatType) number = value->real;
      field.Value = std::bit_cast<std::uint32_t>(number);
      return;
    }
    default:
      field.Value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ostrum::IntegerOf(value)));
      return;
  }
}

// A field with a from-json transform walks on its own: the transform's
// value stands for one member during this field's lookup only.
void FillThroughTransform(ExpandedField& field, const FieldPlan& plan, Data* settings) {
  Data* container = settings;
  Data* parent = nullptr;
  const std::string_view name = field.FieldDefinition->name();
  for (std::size_t j = 0;; ++j) {
    if (ostrum::NilP(container)) return;
    if (j == plan.steps.size()) {
      Store(field, plan.kind, container);
      return;
    }
    const PathStep& step = plan.steps[j];
    Data* next = nullptr;
    if (step.name == name) {
      base::Result<Data*> transformed = ostrum::TransformJson(field.FieldDefinition->FromJsonTransform, container,
                                                              parent);
      if (transformed.error.failed()) return;
      next = transformed.value;
    } else {
      Container view(container);
      if (!step.is_index && !ostrum::IsConsType(container)) return;
      next = Select(view, step);
    }
    parent = container;
    container = next;
  }
}

// ---- Writing ---------------------------------------------------------------

struct Node {
  enum Kind { kAbsent, kObject, kArray, kNumber, kFloat, kText, kBytes, kTransformed } kind = kAbsent;
  std::uint32_t number = 0;
  float real = 0.0f;
  std::string_view text;
  const ostrum::ByteArray* bytes = nullptr;
  // The value a field's to-json code gave, as a cell and as JSON.
  Data* cell = nullptr;
  nlohmann::json json;
  // Members in the order they were made; the association list puts the
  // newest first.
  std::vector<std::pair<std::string_view, std::size_t>> members;
  std::vector<std::size_t> elements;
};

class TreeBuilder {
 public:
  TreeBuilder() { nodes_.emplace_back(); }

  void Insert(const FieldPlan& plan, const ExpandedField& field) {
    Node leaf;
    switch (plan.kind) {
      case FieldKind::kBytearray: {
        const ostrum::ByteArray* bytes = ostrum::ByteArrayOf(field.ValueInterface);
        if (bytes == nullptr || bytes->bytes.empty()) return;
        leaf.kind = Node::kBytes;
        leaf.bytes = bytes;
        break;
      }
      case FieldKind::kFloat32:
        leaf.kind = Node::kFloat;
        leaf.real = std::bit_cast<float>(field.Value);
        break;
      case FieldKind::kVarstring:
        // Never filled, the field holds no text: it is written as an empty one.
        leaf.kind = Node::kText;
        if (ostrum::TagOf(field.ValueInterface) == ostrum::StringType) leaf.text = ostrum::TextOf(field.ValueInterface);
        break;
      default:
        leaf.kind = Node::kNumber;
        leaf.number = field.Value;
        break;
    }
    Data* to_json = field.FieldDefinition->ToJsonTransform;
    if (ostrum::NotNilP(to_json)) Transform(to_json, leaf);
    std::size_t at = 0;
    for (const PathStep& step : plan.steps) at = Child(at, step);
    nodes_[at] = std::move(leaf);
  }

  nlohmann::json ToJson(std::size_t at = 0) const {
    const Node& node = nodes_[at];
    switch (node.kind) {
      case Node::kNumber:
        return node.number;
      case Node::kFloat:
        // JSON has no NaN or infinity; such a bit pattern reads as null.
        if (!std::isfinite(node.real)) return nullptr;
        return node.real;
      case Node::kText:
        return node.text;
      case Node::kTransformed:
        return node.json;
      case Node::kBytes: {
        nlohmann::json array = nlohmann::json::array();
        for (std::uint8_t b : node.bytes->bytes) array.push_back(b);
        return array;
      }
      case Node::kArray: {
        nlohmann::json array = nlohmann::json::array();
        for (std::size_t element : node.elements) array.push_back(ToJson(element));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [name, member] : node.members) object[std::string(name)] = ToJson(member);
        return object;
      }
    }
  }

  Data* ToCells(std::size_t at = 0) const {
    const Node& node = nodes_[at];
    switch (node.kind) {
      case Node::kNumber:
        return ostrum::MakeIntegerCell(node.number);
      case Node::kFloat:
        if (!std::isfinite(node.real)) return nullptr;
        return ostrum::MakeFloatCell(node.real);
      case Node::kText:
        return ostrum::MakeStringCell(node.text);
      case Node::kTransformed:
        return node.cell;
      case Node::kBytes: {
        ostrum::CellVector cells;
        for (std::uint8_t b : node.bytes->bytes) cells.push_back(ostrum::MakeIntegerCell(b));
        return ostrum::ArrayToList(cells);
      }
      case Node::kArray: {
        ostrum::CellVector cells;
        for (std::size_t element : node.elements) cells.push_back(ToCells(element));
        return ostrum::ArrayToList(cells);
      }
      default: {
        if (node.members.empty()) return ostrum::NewAlistCell(nullptr, nullptr);
        Data* alist = nullptr;
        for (const auto& [name, member] : node.members) {
          alist = ostrum::NewAlistCell(ostrum::NewAlistPairCell(ostrum::MakeStringCell(name), ToCells(member)), alist);
        }
        return alist;
      }
    }
  }

 private:
  // The leaf's value as a cell, as a field's to-json code receives it.
  static Data* LeafCell(const Node& leaf) {
    switch (leaf.kind) {
      case Node::kFloat:
        return ostrum::MakeFloatCell(leaf.real);
      case Node::kText:
        return ostrum::MakeStringCell(leaf.text);
      case Node::kBytes: {
        ostrum::CellVector cells;
        for (std::uint8_t b : leaf.bytes->bytes) cells.push_back(ostrum::MakeIntegerCell(b));
        return ostrum::ArrayToList(cells);
      }
      default:
        return ostrum::MakeIntegerCell(leaf.number);
    }
  }

  // Passes the leaf through the field's to-json code, the mirror of its
  // from-json code on the way in. Code that fails, or gives a value JSON
  // cannot hold, leaves the field's own value, as a failing from-json
  // transform leaves the field unchanged.
  static void Transform(Data* code, Node& leaf) {
    base::Result<Data*> transformed = ostrum::TransformJson(code, LeafCell(leaf));
    if (transformed.error.failed()) return;
    base::Result<nlohmann::json> json = ostrum::LispToJson(transformed.value);
    if (json.error.failed()) return;
    Node result;
    result.kind = Node::kTransformed;
    result.cell = transformed.value;
    result.json = std::move(json.value);
    leaf = std::move(result);
  }

  // The node one step below `at`, made when missing. A name step turns what
  // is not an object into an empty one; an index step on an object names a
  // member by the index's text, and turns anything else that is not an
  // array into an empty one.
  std::size_t Child(std::size_t at, const PathStep& step) {
    if (step.is_index && nodes_[at].kind != Node::kObject) {
      if (nodes_[at].kind != Node::kArray) nodes_[at] = Node();
        nodes_[at].kind = Node::kArray;
      if (step.index >= 0 && static_cast<std::size_t>(step.index) < nodes_[at].elements.size()) {
        return nodes_[at].elements[step.index];
      }
      std::size_t made = Make();
      nodes_[at].elements.push_back(made);
      return made;
    }
    if (nodes_[at].kind != Node::kObject) {
      nodes_[at] = Node();
      nodes_[at].kind = Node::kObject;
    }
    for (const auto& [name, member] : nodes_[at].members) {
      if (name == step.name) return member;
    }
    std::size_t made = Make();
    nodes_[at].members.emplace_back(step.name, made);
    return made;
  }

  std::size_t Make() {
    nodes_.emplace_back();
    return nodes_.size() - 1;
  }

  // Root memory: nodes point at byte runs held by the fields.
  std::deque<Node, base::gc::RootAllocator<Node>> nodes_;
};

TreeBuilder BuildTree(ExpandedDeviceStructureDefinition* definition) {
  const FieldIndex& index = IndexOf(definition);
  TreeBuilder tree;
  for (std::size_t i = 0; i < definition->Fields.size(); ++i) tree.Insert(index.plans[i], definition->Fields[i]);
  return tree;
}

}  // namespace

void PopulateFromJson(ExpandedDeviceStructureDefinition* definition, Data* settings) {
  const FieldIndex& index = IndexOf(definition);
  // levels[j] is the container reached after j steps of `cached_steps`,
  // the path of the last field filled without a transform.
  std::deque<Container, base::gc::RootAllocator<Container>> levels;
  const GcVector<PathStep>* cached_steps = nullptr;

  for (std::size_t i = 0; i < definition->Fields.size(); ++i) {
    ExpandedField& field = definition->Fields[i];
    const FieldPlan& plan = index.plans[i];
    if (field.FieldDefinition->IsConstant) continue;
    if (field.FieldDefinition->FromJsonTransform != nullptr) {
      FillThroughTransform(field, plan, settings);
      continue;
    }
    // Reuse the containers of the shared path prefix; the last step of the
    // previous field leads to its value, never reused as a container.
    std::size_t shared = 0;
    if (cached_steps != nullptr) {
      const std::size_t limit = std::min(cached_steps->size(), plan.steps.size());
      while (shared < limit && shared + 1 < levels.size() && (*cached_steps)[shared].name == plan.steps[shared].name) {
        ++shared;
      }
    }
    if (levels.empty()) levels.emplace_back(settings);
    levels.resize(shared + 1, Container(nullptr));
    cached_steps = &plan.steps;

    Data* value = levels.back().value();
    for (std::size_t j = shared; j < plan.steps.size() && ostrum::NotNilP(value); ++j) {
      value = Select(levels.back(), plan.steps[j]);
      if (j + 1 < plan.steps.size()) levels.emplace_back(value);
    }
    if (levels.size() < plan.steps.size()) {
      // The walk stopped at a missing container: record the levels it did
      // not reach as missing so the next field does not reuse stale ones.
      while (levels.size() < plan.steps.size()) levels.emplace_back(nullptr);
    }
    if (ostrum::NilP(value)) continue;
    Store(field, plan.kind, value);
  }
  if (!definition->Fields.empty()) {
    const ExpandedField& last = definition->Fields.back();
    definition->Size = last.Offset + last.Size;
  }
}

Data* Json(ExpandedDeviceStructureDefinition* definition) { return BuildTree(definition).ToCells(); }

base::Result<std::string> JsonString(ExpandedDeviceStructureDefinition* definition) {
  base::Result<std::string> text = ostrum::WriteJson(BuildTree(definition).ToJson());
  if (text.error.failed()) return text.error.Wrap("Writing settings as JSON");
  return text;
}

base::Result<std::vector<std::uint8_t>> SettingsToBytes(ExpandedDeviceStructureDefinition* definition,
                                                         Data* settings) {
  // The fields keep their values from one write to the next (a member left
  // out keeps what it held), so a refused write must not leave its values
  // behind for the next one to trip over.
  GcVector<ExpandedField> before = definition->Fields;
  const std::int64_t size_before = definition->Size;
  PopulateFromJson(definition, settings);
  ValidationOutcome outcome = Validate(definition);
  if (!outcome.valid) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      definition->Fields[i].Value = before[i].Value;
      definition->Fields[i].ValueInterface = before[i].ValueInterface;
    }
    definition->Size = size_before;
    return base::Error::Format("Invalid Data for field: {}", outcome.invalid_path);
  }
  return ByteArray(definition);
}

base::Result<std::string> BytesToJsonString(ExpandedDeviceStructureDefinition* definition,
                                            std::span<const std::uint8_t> bytes) {
  base::Error error = PopulateFromBytes(definition, bytes);
  if (error.failed()) return error;
  return JsonString(definition);
}

}  // namespace device::support
