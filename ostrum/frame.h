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
#include <cstdint>
#include <cstddef>
#include <shared_mutex>
#include <span>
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
  // A new frame holding the slots given as slot symbol, value, slot symbol,
  // value...; of a slot given twice the last value is kept.
  static FrameMap* WithSlots(std::span<Data* const> symbols_and_values);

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
  // Calls visit(slot symbol, value) for each own slot, parent slots
  // included, under the frame's read lock: `visit` must not change this
  // frame.
  template <typename Visit>
  void ForEachSlot(Visit&& visit) const {
    std::shared_lock lock(mutex_);
    for (const auto& [symbol, value] : slots_) visit(symbol, value);
  }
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

  // The slots: an open-addressed table of (symbol, value) entries in one
  // block of collected memory, so a slot costs no allocation of its own.
  // Linear probing; an absent symbol marks a free entry; removal shifts the
  // entries after it back, so no tombstones build up.
  class SlotTable {
   public:
    struct Entry {
      Data* first = nullptr;   // slot symbol
      Data* second = nullptr;  // value
    };

    class Iterator {
     public:
      Iterator(const Entry* at, const Entry* end) : at_(at), end_(end) { Skip(); }
      const Entry& operator*() const { return *at_; }
      Iterator& operator++() {
        ++at_;
        Skip();
        return *this;
      }
      bool operator!=(const Iterator& other) const { return at_ != other.at_; }

     private:
      void Skip() {
        while (at_ != end_ && at_->first == nullptr) ++at_;
      }
      const Entry* at_;
      const Entry* end_;
    };

    SlotTable() = default;
    SlotTable(const SlotTable& other) { *this = other; }
    SlotTable& operator=(const SlotTable& other);

    Iterator begin() const { return Iterator(entries_, entries_ + capacity_); }
    Iterator end() const { return Iterator(entries_ + capacity_, entries_ + capacity_); }
    std::size_t size() const { return size_; }
    // The entry of the symbol, or null.
    const Entry* find(const Data* symbol) const;
    // True when the symbol was new.
    bool insert_or_assign(Data* symbol, Data* value);
    std::size_t erase(const Data* symbol);
    // Room for `count` slots without growing.
    void reserve(std::size_t count);

   private:
    std::size_t Home(const Data* symbol) const {
      auto bits = reinterpret_cast<std::uintptr_t>(symbol);
      return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> 32) & (capacity_ - 1);
    }
    void Rehash(std::size_t capacity);

    Entry* entries_ = nullptr;  // capacity_ entries, a power of two
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
  };

  mutable std::shared_mutex mutex_;
  SlotTable slots_;
  std::size_t parent_slots_ = 0;  // how many slot names end in "*:"
  std::atomic<bool> code_{false};
};

// Whether a slot name names a parent slot ("*:" at its end).
bool IsParentSlotName(std::string_view name);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_FRAME_H_
