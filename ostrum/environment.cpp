#include "ostrum/environment.h"

#include <fmt/format.h>

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "ostrum/frame.h"
#include "ostrum/function.h"
#include "ostrum/symbols.h"

namespace ostrum {

SymbolTableFrame* Global = nullptr;

// ---- EnvironmentLock --------------------------------------------------------

void EnvironmentLock::WaitUntilFree() const {
  // A short spin covers a holder that is storing one binding; a holder that
  // takes longer (growing a table, or descheduled) gets the processor.
  for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
    if (spins >= 64) std::this_thread::yield();
  }
}

// ---- BindingTable ----------------------------------------------------------
//
// Open addressing with linear probing over a power-of-two array of atomic
// binding pointers. Readers load the current array and probe it without a
// lock. A writer (holding the environment's mutex) fills an empty slot with
// a release store, or replaces a binding of the same symbol; when the array
// is half full it builds a larger one and publishes it whole. Readers still
// probing the old array finish safely: the collector keeps it alive while
// they refer to it.

BindingTable::Slots* BindingTable::NewSlots(std::size_t capacity) {
  void* memory = base::gc::Allocate(sizeof(Slots) + capacity * sizeof(std::atomic<Binding*>));
  Slots* slots = new (memory) Slots{capacity};
  for (std::size_t i = 0; i < capacity; ++i) new (&slots->slot()[i]) std::atomic<Binding*>(nullptr);
  return slots;
}

void BindingTable::Insert(Slots* slots, Binding* binding) {
  std::size_t mask = slots->capacity - 1;
  for (std::size_t i = HashSymbol(binding->Sym) & mask;; i = (i + 1) & mask) {
    Binding* present = slots->slot()[i].load(std::memory_order_relaxed);
    if (present == nullptr || present->Sym == binding->Sym) {
      slots->slot()[i].store(binding, std::memory_order_release);
      return;
    }
  }
}

void BindingTable::Store(Binding* binding) {
  Slots* slots = slots_.load(std::memory_order_relaxed);
  std::uint32_t count = count_.load(std::memory_order_relaxed);
  if (slots == nullptr) {
    for (std::atomic<Binding*>& entry : inline_) {
      Binding* present = entry.load(std::memory_order_relaxed);
      if (present == nullptr || present->Sym == binding->Sym) {
        entry.store(binding, std::memory_order_release);
        if (present == nullptr) count_.store(count + 1, std::memory_order_release);
        return;
      }
    }
    // One more than the small array holds: everything moves to a table.
    Slots* grown = NewSlots(4 * kInline);
    for (std::atomic<Binding*>& entry : inline_) Insert(grown, entry.load(std::memory_order_relaxed));
    Insert(grown, binding);
    slots_.store(grown, std::memory_order_release);
    count_.store(count + 1, std::memory_order_release);
    return;
  }
  bool exists = Find(binding->Sym) != nullptr;
  if (!exists && (count + 1) * 2 > slots->capacity) {
    Slots* grown = NewSlots(slots->capacity * 2);
    for (std::size_t i = 0; i < slots->capacity; ++i) {
      Binding* present = slots->slot()[i].load(std::memory_order_relaxed);
      if (present != nullptr) Insert(grown, present);
    }
    Insert(grown, binding);
    slots_.store(grown, std::memory_order_release);
  } else {
    Insert(slots, binding);
  }
  if (!exists) count_.store(count + 1, std::memory_order_release);
}

std::vector<Binding*, base::gc::Allocator<Binding*>> BindingTable::All() const {
  std::vector<Binding*, base::gc::Allocator<Binding*>> all;
  const Slots* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) {
    for (const std::atomic<Binding*>& entry : inline_) {
      Binding* present = entry.load(std::memory_order_acquire);
      if (present == nullptr) break;
      all.push_back(present);
    }
    return all;
  }
  for (std::size_t i = 0; i < slots->capacity; ++i) {
    Binding* present = slots->slot()[i].load(std::memory_order_acquire);
    if (present != nullptr) all.push_back(present);
  }
  return all;
}

// ---- The table of top-level environments -----------------------------------

namespace {

// Looked up by a name's bytes: every call of a function defined at the top
// level registers its call environment, and should not make a key string
// for that.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// An entry's environment is an atomic word in the map's node (nodes never
// move), written without the lock by whoever holds the entry, read under the
// shared lock. An entry made for a name whose environment is still to come
// holds nothing and counts as absent.
struct EnvironmentsTable {
  using Map = std::unordered_map<std::string, TopLevelSlot, NameHash, std::equal_to<>,
                                 base::gc::RootAllocator<std::pair<const std::string, TopLevelSlot>>>;
  EnvironmentsTable() { Environments.reserve(5); }
  Map Environments;
  std::shared_mutex Mutex;
};

EnvironmentsTable& TopLevelEnvironments() {
  static EnvironmentsTable* table = new EnvironmentsTable();
  return *table;
}

}  // namespace

TopLevelSlot* TopLevelEntryFor(std::string_view name) {
  EnvironmentsTable& table = TopLevelEnvironments();
  {
    std::shared_lock lock(table.Mutex);
    auto it = table.Environments.find(name);
    if (it != table.Environments.end()) return &it->second;
  }
  std::unique_lock lock(table.Mutex);
  auto it = table.Environments.find(name);
  if (it == table.Environments.end()) {
    it = table.Environments.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                                    std::forward_as_tuple(nullptr))
             .first;
  }
  return &it->second;
}

namespace {

void RegisterTopLevel(SymbolTableFrame* environment) {
  TopLevelEntryFor(environment->Name())->store(environment, std::memory_order_release);
}

}  // namespace

SymbolTableFrame* FindTopLevelEnvironment(std::string_view name) {
  EnvironmentsTable& table = TopLevelEnvironments();
  std::shared_lock lock(table.Mutex);
  auto it = table.Environments.find(name);
  return it == table.Environments.end() ? nullptr : it->second.load(std::memory_order_acquire);
}

std::vector<std::string> TopLevelEnvironmentNames() {
  EnvironmentsTable& table = TopLevelEnvironments();
  std::shared_lock lock(table.Mutex);
  std::vector<std::string> names;
  for (const auto& entry : table.Environments) {
    if (entry.second.load(std::memory_order_acquire) != nullptr) names.push_back(entry.first);
  }
  return names;
}

// ---- Environments ----------------------------------------------------------

// The collector adds a byte to every object (a pointer just past its end
// still holds it) and rounds up to 16: 104 bytes take a 112-byte slot, where
// 112 would take 128.
static_assert(sizeof(SymbolTableFrame) <= 104, "a call environment outgrew its slot of the collector's");

SymbolTableFrame* NewSymbolTableFrameBelowWithFrame(SymbolTableFrame* parent, FrameMap* frame,
                                                    std::string_view name) {
  auto* environment = new (base::gc::Allocate(sizeof(SymbolTableFrame)))
      SymbolTableFrame(parent, frame, Text::Make(name));
  if (parent == nullptr || parent == Global) RegisterTopLevel(environment);
  return environment;
}

SymbolTableFrame* NewSymbolTableFrameBelow(SymbolTableFrame* parent, std::string_view name) {
  return NewSymbolTableFrameBelowWithFrame(parent, nullptr, name);
}

std::int64_t SymbolTableFrame::Depth() const {
  std::int64_t depth = 1;
  for (const SymbolTableFrame* e = previous_; e != nullptr; e = e->previous_) ++depth;
  return depth;
}

void SymbolTableFrame::PushCurrentCode(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (current_code_ == nullptr) current_code_ = base::gc::New<CodeStack>();
  current_code_->push_back(Text::Make(text));
}

void SymbolTableFrame::PopCurrentCode() {
  std::lock_guard lock(mutex_);
  if (current_code_ != nullptr && !current_code_->empty()) current_code_->pop_back();
}

void SymbolTableFrame::ClearCurrentCode() {
  std::lock_guard lock(mutex_);
  if (current_code_ != nullptr) current_code_->clear();
}

std::string SymbolTableFrame::CurrentCodeString() const {
  std::lock_guard lock(mutex_);
  if (current_code_ == nullptr || current_code_->empty()) return "Unknown code";
  return std::string(current_code_->back()->view());
}

std::vector<std::string> SymbolTableFrame::CurrentCode() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  if (current_code_ == nullptr) return texts;
  for (auto it = current_code_->rbegin(); it != current_code_->rend(); ++it) {
    texts.emplace_back((*it)->view());
  }
  return texts;
}

Binding* SymbolTableFrame::findBindingInLocalFrameFor(const Data* symbol) const {
  return bindings_.Find(symbol);
}

Binding* SymbolTableFrame::BindingNamed(std::string_view name) const {
  return bindings_.Find(ostrum::Intern(name));
}

void SymbolTableFrame::SetBindingAt(std::string_view name, Binding* binding) {
  Data* symbol = ostrum::Intern(name);
  if (binding->Sym != symbol) binding = base::gc::New<Binding>(symbol, binding->value());
  if (this != Global) MarkBoundOutsideGlobal(symbol);
  std::lock_guard lock(mutex_);
  bindings_.Store(binding);
  if (this == Global) GlobalBindingSlot(symbol).store(binding, std::memory_order_release);
}

Binding* SymbolTableFrame::FindBindingFor(const Data* symbol) const {
  for (const SymbolTableFrame* e = this; e != nullptr; e = e->parent_) {
    if (Binding* binding = e->bindings_.Find(symbol)) return binding;
  }
  return nullptr;
}

Data* SymbolTableFrame::findSymbol(std::string_view name) const {
  Binding* binding = FindBindingFor(ostrum::Intern(name));
  return binding == nullptr ? nullptr : binding->Sym;
}

Binding* SymbolTableFrame::OwnBindingFor(Data* symbol, Data* value, bool* created) {
  *created = false;
  if (Binding* binding = bindings_.Find(symbol)) return binding;
  // Only symbols are looked up through the global slot; any other cell may
  // still be bound as a name.
  bool global = this == Global;
  bool symbol_cell = symbol != nullptr && symbol->type == SymbolType;
  if (!global && symbol_cell) MarkBoundOutsideGlobal(symbol);
  std::lock_guard lock(mutex_);
  if (Binding* binding = bindings_.Find(symbol)) return binding;  // made meanwhile
  Binding* binding = own_bindings_used_ < BindingTable::kInline
                         ? new (own_bindings_[own_bindings_used_++]) Binding(symbol, value)
                         : base::gc::New<Binding>(symbol, value);
  bindings_.Store(binding);
  if (global && symbol_cell) GlobalBindingSlot(symbol).store(binding, std::memory_order_release);
  *created = true;
  return binding;
}

void SymbolTableFrame::MarkIfGlobal(const SymbolTableFrame* owner, Data* value) {
  if (owner == Global) MarkAsCode(value);
}

Data* SymbolTableFrame::Intern(std::string_view name) {
  Data* symbol = ostrum::Intern(name);
  BindTo(symbol, nullptr);
  return symbol;
}

Data* SymbolTableFrame::BindTo(Data* symbol, Data* value) {
  for (SymbolTableFrame* e = this; e != nullptr; e = e->parent_) {
    if (Binding* binding = e->bindings_.Find(symbol)) {
      MarkIfGlobal(e, value);
      binding->set(value);
      return value;
    }
  }
  return BindLocallyTo(symbol, value);
}

Data* SymbolTableFrame::BindLocallyTo(Data* symbol, Data* value) {
  MarkIfGlobal(this, value);
  bool created = false;
  Binding* binding = OwnBindingFor(symbol, value, &created);
  if (!created) binding->set(value);
  return value;
}

base::Result<Data*> SymbolTableFrame::SetTo(Data* symbol, Data* value) {
  if (Binding* binding = bindings_.Find(symbol)) {
    MarkIfGlobal(this, value);
    binding->set(value);
    return value;
  }
  if (frame_ != nullptr) {
    Data* slot = NakedSymbolOf(symbol);
    if (slot != nullptr && frame_->HasSlot(slot)) {
      // A method run by a sandbox on a frame that is code made outside it
      // would otherwise change that code (data.h).
      if (IsRestricted() && frame_->IsCode()) {
        return base::Error(fmt::format("{} is a slot of code made outside the restricted environment and cannot be "
                                       "assigned from it",
                                       TextOf(symbol)));
      }
      frame_->Set(slot, value);
      if (frame_->IsCode()) MarkAsCode(value);
      return value;
    }
  }
  for (SymbolTableFrame* e = parent_; e != nullptr; e = e->parent_) {
    if (Binding* binding = e->bindings_.Find(symbol)) {
      // A sandbox sees the bindings outside it but must not rebind them:
      // other code, outside the sandbox, calls what they hold.
      if (IsRestricted() && !e->IsRestricted()) {
        return base::Error(
            fmt::format("{} is bound outside the restricted environment and cannot be assigned from it", TextOf(symbol)));
      }
      MarkIfGlobal(e, value);
      binding->set(value);
      return value;
    }
  }
  return base::Error(fmt::format("{} is undefined", TextOf(symbol)));
}

// The lookup past this environment's own bindings, in its ancestors.
[[gnu::always_inline]] inline Data* SymbolTableFrame::ValueInParents(Data* symbol) const {
  for (SymbolTableFrame* e = parent_; e != nullptr; e = e->parent_) {
    if (Binding* binding = e->bindings_.Find(symbol)) return FoundValue(binding, false);
  }
  return NewEmptyList();
}

// The lookup through a frame's slots (a method's environment), then the
// ancestors. Kept apart: without it, the lookup of a name needs no saved
// registers (every evaluation of a symbol makes one).
[[gnu::noinline]] Data* SymbolTableFrame::ValueThroughFrameOrParents(Data* symbol, bool need_function) {
  Data* slot = NakedSymbolOf(symbol);
  if (slot != nullptr && frame_->HasSlot(slot)) {
    Data* value = frame_->Get(slot);
    if (!need_function) return value;
    if (FunctionOf(value) != nullptr) {
      MarkSlotFunction(value, true);
      return value;
    }
  }
  return ValueInParents(symbol);
}

Data* SymbolTableFrame::ValueFromOwnBindingsOrBeyond(Data* symbol, bool need_function) {
  if (Binding* binding = bindings_.Find(symbol)) return FoundValue(binding, true);
  return ValueBeyondOwnBindings(symbol, need_function);
}

Data* SymbolTableFrame::ValueBeyondOwnBindings(Data* symbol, bool need_function) {
  if (frame_ != nullptr) [[unlikely]] return ValueThroughFrameOrParents(symbol, need_function);
  return ValueInParents(symbol);
}

std::vector<Binding*, base::gc::Allocator<Binding*>> SymbolTableFrame::Bindings() const {
  return bindings_.All();
}

}  // namespace ostrum
