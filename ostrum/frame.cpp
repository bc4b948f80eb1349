#include "ostrum/frame.h"

#include <algorithm>
#include <mutex>

#include "ostrum/symbols.h"

namespace ostrum {

bool IsParentSlotName(std::string_view name) {
  return name.size() >= 2 && name.substr(name.size() - 2) == "*:";
}

FrameMap* FrameMap::New() { return new (base::gc::Allocate(sizeof(FrameMap))) FrameMap(); }

bool FrameMap::hasParentSlots() const {
  std::shared_lock lock(mutex_);
  return parent_slots_ > 0;
}

FrameMap::FrameVector FrameMap::Parents() const {
  FrameVector parents;
  std::shared_lock lock(mutex_);
  if (parent_slots_ == 0) return parents;
  for (const auto& [symbol, value] : slots_) {
    if (IsParentSlotName(TextOf(symbol)) && value != nullptr && value->type == FrameType &&
        value->frame != nullptr) {
      parents.push_back(value->frame);
    }
  }
  return parents;
}

bool FrameMap::HasOwnSlot(Data* slot_symbol) const {
  std::shared_lock lock(mutex_);
  return slots_.find(slot_symbol) != slots_.end();
}

Data* FrameMap::GetOwn(Data* slot_symbol) const {
  std::shared_lock lock(mutex_);
  auto it = slots_.find(slot_symbol);
  return it == slots_.end() ? nullptr : it->second;
}

bool FrameMap::hasSlotHelper(Data* slot_symbol, Visited& visited) const {
  if (std::find(visited.begin(), visited.end(), this) != visited.end()) return false;
  visited.push_back(this);
  if (HasOwnSlot(slot_symbol)) return true;
  if (!hasParentSlots()) return false;
  for (FrameMap* parent : Parents()) {
    if (parent->hasSlotHelper(slot_symbol, visited)) return true;
  }
  return false;
}

Data* FrameMap::getHelper(Data* slot_symbol, Visited& visited) const {
  if (std::find(visited.begin(), visited.end(), this) != visited.end()) return nullptr;
  visited.push_back(this);
  {
    std::shared_lock lock(mutex_);
    auto it = slots_.find(slot_symbol);
    if (it != slots_.end()) return it->second;
  }
  for (FrameMap* parent : Parents()) {
    Data* value = parent->getHelper(slot_symbol, visited);
    if (!NilP(value)) return value;
  }
  return nullptr;
}

bool FrameMap::HasSlot(Data* slot_symbol) const {
  Visited visited;
  return hasSlotHelper(slot_symbol, visited);
}

bool FrameMap::HasSlot(std::string_view name) const { return HasSlot(Intern(name)); }

Data* FrameMap::Get(Data* slot_symbol) const {
  Visited visited;
  return getHelper(slot_symbol, visited);
}

Data* FrameMap::Get(std::string_view name) const { return Get(Intern(name)); }

bool FrameMap::Remove(Data* slot_symbol) {
  std::unique_lock lock(mutex_);
  if (slots_.erase(slot_symbol) == 0) return false;
  if (IsParentSlotName(TextOf(slot_symbol))) --parent_slots_;
  return true;
}

bool FrameMap::Remove(std::string_view name) { return Remove(Intern(name)); }

Data* FrameMap::Set(Data* slot_symbol, Data* value) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = slots_.insert_or_assign(slot_symbol, value);
  if (inserted && IsParentSlotName(TextOf(slot_symbol))) ++parent_slots_;
  return value;
}

Data* FrameMap::Set(std::string_view name, Data* value) { return Set(Intern(name), value); }

FrameMap* FrameMap::Clone() const {
  FrameMap* clone = New();
  std::shared_lock lock(mutex_);
  clone->slots_ = slots_;
  clone->parent_slots_ = parent_slots_;
  return clone;
}

CellVector FrameMap::Keys() const {
  CellVector keys;
  std::shared_lock lock(mutex_);
  keys.reserve(slots_.size());
  for (const auto& entry : slots_) keys.push_back(entry.first);
  return keys;
}

CellVector FrameMap::Values() const {
  CellVector values;
  std::shared_lock lock(mutex_);
  values.reserve(slots_.size());
  for (const auto& entry : slots_) values.push_back(entry.second);
  return values;
}

FrameMap::SlotVector FrameMap::Slots() const {
  SlotVector slots;
  std::shared_lock lock(mutex_);
  slots.reserve(slots_.size());
  for (const auto& entry : slots_) slots.emplace_back(entry.first, entry.second);
  return slots;
}

std::size_t FrameMap::Size() const {
  std::shared_lock lock(mutex_);
  return slots_.size();
}

}  // namespace ostrum
