// Frames: the dialect's prototype objects. A frame maps slot names (names of
// naked symbols, ending in ":") to value cells; a slot whose name ends in
// "*:" names a parent frame, from which the frame inherits further slots.
// Inheritance graphs may share ancestors and contain cycles; every inherited
// lookup visits each frame at most once.
//
// Thread-safety: a frame guards its slot map with its own reader-writer
// lock, so tasks may read and change one frame at once without corrupting
// it. A lookup through parents locks one frame at a time.
#ifndef ZEL_OSTRUM_FRAME_H_
#define ZEL_OSTRUM_FRAME_H_

#include <atomic>
#include <cstddef>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrum/data.h"

namespace ostrum {

class FrameMap {
 public:
  using Slot = std::pair<Data*, Data*>;  // slot symbol, value
  using SlotVector = std::vector<Slot, base::gc::Allocator<Slot>>;
  using FrameVector = std::vector<FrameMap*, base::gc::Allocator<FrameMap*>>;

  // A new, empty frame in collected memory.
  static FrameMap* New();

  bool hasParentSlots() const;
  FrameVector Parents() const;

  // Inherited lookup: own slots first, then parents depth-first.
  bool HasSlot(std::string_view name) const;
  bool HasSlot(Data* slot_symbol) const;
  Data* Get(std::string_view name) const;
  Data* Get(Data* slot_symbol) const;
  // Whether the frame itself has the slot, and its value.
  bool HasOwnSlot(Data* slot_symbol) const;
  Data* GetOwn(Data* slot_symbol) const;

  bool Remove(std::string_view name);
  bool Remove(Data* slot_symbol);
  Data* Set(std::string_view name, Data* value);
  Data* Set(Data* slot_symbol, Data* value);

  FrameMap* Clone() const;
  CellVector Keys() const;
  CellVector Values() const;
  // Own slots, parent slots included, as (symbol, value) pairs.
  SlotVector Slots() const;
  std::size_t Size() const;

  // Set when the frame is part of the code of a function or macro made
  // outside a sandbox (data.h, MarkAsCode); sandboxes may not change it.
  void MarkAsCode() { code_.store(true, std::memory_order_relaxed); }
  bool IsCode() const { return code_.load(std::memory_order_relaxed); }

 private:
  FrameMap() = default;
  using Visited = std::vector<const FrameMap*>;
  bool hasSlotHelper(Data* slot_symbol, Visited& visited) const;
  Data* getHelper(Data* slot_symbol, Visited& visited) const;

  struct SymbolHash {
    std::size_t operator()(const Data* d) const { return std::hash<const void*>()(d); }
  };
  using Map = std::unordered_map<Data*, Data*, SymbolHash, std::equal_to<Data*>,
                                 base::gc::Allocator<std::pair<Data* const, Data*>>>;
  mutable std::shared_mutex mutex_;
  Map slots_;
  std::size_t parent_slots_ = 0;  // how many slot names end in "*:"
  std::atomic<bool> code_{false};
};

// Whether a slot name names a parent slot ("*:" at its end).
bool IsParentSlotName(std::string_view name);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_FRAME_H_
