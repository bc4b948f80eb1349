/*
 * Keeps a frame's slots in a hash table with linear probing and adds locking and inheritance on
 * top. A lookup tries the frame's own slots, then its parents depth first, with a visited list
 * that ends cycles. Symbols are compared by pointer, so the overloads taking a name intern it
 * first. A count of parent slots is kept in step with insertions and removals, which lets frames
 * without parents skip the scan for them. Each frame has its own lock, and none is held while a
 * parent is searched.
 */
#include "ostrum/frame.h"

#include <algorithm>
#include <mutex>

#include "ostrum/symbols.h"

namespace ostrum {

// "*:" alone qualifies as well; "x:" does not.
bool IsParentSlotName(std::string_view name) {
  return name.size() >= 2 && name.substr(name.size() - 2) == "*:";
}

// ---- The slot table ----------------------------------------------------------

FrameMap::SlotTable& FrameMap::SlotTable::operator=(const SlotTable& other) {
  // Without this check, self-assignment would drop the entries before copying them.
  if (this == &other) return *this;
  entries_ = nullptr;
  capacity_ = other.capacity_;
  size_ = other.size_;
  if (capacity_ > 0) {
    entries_ = static_cast<Entry*>(base::gc::Allocate(capacity_ * sizeof(Entry)));
    // With the same capacity each entry keeps its index, so probe chains stay valid without
    // rehashing.
    std::copy(other.entries_, other.entries_ + capacity_, entries_);
  }
  return *this;
}

const FrameMap::SlotTable::Entry* FrameMap::SlotTable::find(const Data* symbol) const {
  // An empty table may have no storage to probe. Otherwise the load limit leaves at least one free
  // entry, which ends the loop below.
  if (size_ == 0) return nullptr;
  for (std::size_t i = Home(symbol);; i = (i + 1) & (capacity_ - 1)) {
    if (entries_[i].first == symbol) return &entries_[i];
    if (entries_[i].first == nullptr) return nullptr;
  }
}

// Gives true only for a new symbol; callers rely on this to count parent slots once.
bool FrameMap::SlotTable::insert_or_assign(Data* symbol, Data* value) {
  if (Entry* entry = const_cast<Entry*>(find(symbol))) {
    entry->second = value;
    return false;
  }
  // Growing comes before probing, because a rehash moves entries and would make an index found
  // earlier stale.
  reserve(size_ + 1);
  std::size_t i = Home(symbol);
  while (entries_[i].first != nullptr) i = (i + 1) & (capacity_ - 1);
  entries_[i] = Entry{symbol, value};
  ++size_;
  return true;
}

std::size_t FrameMap::SlotTable::erase(const Data* symbol) {
  const Entry* found = find(symbol);
  if (found == nullptr) return 0;
  std::size_t mask = capacity_ - 1;
  auto hole = static_cast<std::size_t>(found - entries_);
  // Entries after the hole whose home is not between the hole and them
  // could no longer be found across the hole: they move into it.
  for (std::size_t j = (hole + 1) & mask; entries_[j].first != nullptr; j = (j + 1) & mask) {
    std::size_t home = Home(entries_[j].first);
    // Whether home lies after the hole and up to j, going round the end of the table. With hole 2
    // and j 4, home 3 stays and home 2 moves. With hole 6 and j 1 in a table of 8, homes 7, 0 and
    // 1 stay and home 5 moves.
    bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    entries_[hole] = entries_[j];
    hole = j;
  }
  entries_[hole] = Entry{};
  --size_;
  return 1;
}

void FrameMap::SlotTable::reserve(std::size_t count) {
  // At most three quarters full.
  std::size_t capacity = capacity_ == 0 ? 4 : capacity_;
  while (count * 4 > capacity * 3) capacity *= 2;
  // Three entries fit in 4 places, since 12 is not above 12; a fourth doubles the table to 8.
  // Capacity is not reduced here, even for a smaller count.
  if (capacity != capacity_) Rehash(capacity);
}

void FrameMap::SlotTable::Rehash(std::size_t capacity) {
  Entry* old = entries_;
  std::size_t old_capacity = capacity_;
  // Collected and scanned: the table holds the only references to values.
  entries_ = static_cast<Entry*>(base::gc::Allocate(capacity * sizeof(Entry)));
  // A null symbol marks a free entry, so the new storage must be cleared before the first probe.
  std::fill(entries_, entries_ + capacity, Entry{});
  capacity_ = capacity;
  for (std::size_t k = 0; k < old_capacity; ++k) {
    if (old[k].first == nullptr) continue;
    std::size_t i = Home(old[k].first);
    while (entries_[i].first != nullptr) i = (i + 1) & (capacity_ - 1);
    entries_[i] = old[k];
  }
}

// ---- Frames --------------------------------------------------------------------

FrameMap* FrameMap::New() { return new (base::gc::Allocate(sizeof(FrameMap))) FrameMap(); }

// Takes symbols and values alternately. A last symbol without a value is ignored, and for a
// repeated symbol the later value wins.
FrameMap* FrameMap::WithSlots(std::span<Data* const> symbols_and_values) {
  FrameMap* frame = New();
  // Nobody else sees the frame yet: no lock, and room for every slot at once
  // rather than growing the table step by step.
  frame->slots_.reserve(symbols_and_values.size() / 2);
  for (std::size_t i = 0; i + 1 < symbols_and_values.size(); i += 2) {
    Data* symbol = symbols_and_values[i];
    bool inserted = frame->slots_.insert_or_assign(symbol, symbols_and_values[i + 1]);
    if (inserted && IsParentSlotName(TextOf(symbol))) ++frame->parent_slots_;
  }
  return frame;
}

bool FrameMap::hasParentSlots() const {
  std::shared_lock lock(mutex_);
  return parent_slots_ > 0;
}

// Returns a copy, so that callers can visit the parents without this frame's lock. Their order is
// that of the table, not of insertion, and parent slots that hold no frame are skipped.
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
  return slots_.find(slot_symbol) != nullptr;
}

// Null means either no slot or a slot holding null; HasOwnSlot tells the two apart.
Data* FrameMap::GetOwn(Data* slot_symbol) const {
  std::shared_lock lock(mutex_);
  const SlotTable::Entry* entry = slots_.find(slot_symbol);
  return entry == nullptr ? nullptr : entry->second;
}

// The visited list is shared by the whole search, so a frame reached along two paths is examined
// once. The lock is taken afresh for each step, so a concurrent change may show between them.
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
    const SlotTable::Entry* entry = slots_.find(slot_symbol);
    // An own slot ends the search even when its value is nil, and so hides the parents' slots.
    if (entry != nullptr) return entry->second;
  }
  for (FrameMap* parent : Parents()) {
    Data* value = parent->getHelper(slot_symbol, visited);
    // A nil from one parent does not end the search here: the next parent is asked. HasSlot, in
    // contrast, is satisfied by a slot with any value.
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
  // Lowered only after a slot was really erased, or the count would drift from the table.
  if (IsParentSlotName(TextOf(slot_symbol))) --parent_slots_;
  return true;
}

bool FrameMap::Remove(std::string_view name) { return Remove(Intern(name)); }

// Writes to this frame alone; a slot of the same name in a parent is hidden, not changed.
Data* FrameMap::Set(Data* slot_symbol, Data* value) {
  std::unique_lock lock(mutex_);
  bool inserted = slots_.insert_or_assign(slot_symbol, value);
  if (inserted && IsParentSlotName(TextOf(slot_symbol))) ++parent_slots_;
  return value;
}

Data* FrameMap::Set(std::string_view name, Data* value) { return Set(Intern(name), value); }

// A shallow copy: the slots are separate afterwards, but both frames refer to the same values and
// parents. Only the source is locked, as nobody else has the clone yet.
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

// Takes symbols and values under one lock. Separate calls to Keys and Values may fall on either
// side of a change and then not match up.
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
