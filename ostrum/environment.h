// Environments (`SymbolTableFrame`): maps from names to values, in a tree
// through Parent (lexical scope) and a chain through Previous (the calling
// environment, for backtraces and trace indentation). An environment may
// carry a frame whose slots then read as its variables.
//
// Thread-safety: Lisp processes share their creator's environments, so an
// environment must stay sound when tasks use it at once. Its binding table
// is read without locks (an open-addressing table whose storage is only
// ever replaced whole, which the collector makes safe) and written under the
// environment's own lock; a binding's value is an atomic word. A binding
// made by one task is seen by every lookup that starts afterwards. The
// CurrentCode stack has the same lock. The table of top-level
// environments has a reader-writer lock.
#ifndef ZEL_OSTRUM_ENVIRONMENT_H_
#define ZEL_OSTRUM_ENVIRONMENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrum/data.h"
#include "ostrum/function.h"
#include "ostrum/symbols.h"

namespace ostrum {

// One entry of an environment. Val may be absent: the name is bound but
// unassigned; it reads as nil.
struct Binding {
  Data* Sym;
  std::atomic<Data*> Val;

  Binding(Data* sym, Data* val) : Sym(sym), Val(val) {}
  Data* value() const { return Val.load(std::memory_order_acquire); }
  void set(Data* v) { Val.store(v, std::memory_order_release); }
};

// Bindings keyed by symbol cell (symbols are interned, so this is keying by
// name). Lookups take no lock; inserts take the owner's lock.
//
// Most environments are calls with a parameter or two: their first
// kInline bindings sit in a small array searched in order, and only a
// binding more moves them all into a hashed table.
class BindingTable {
 public:
  static constexpr std::size_t kInline = 2;

  Binding* Find(const Data* symbol) const;
  // Stores the binding under its symbol, replacing any earlier one. The
  // caller holds the owning environment's lock.
  void Store(Binding* binding);
  std::size_t Size() const { return count_.load(std::memory_order_acquire); }
  // A snapshot of the bindings, in no particular order.
  std::vector<Binding*, base::gc::Allocator<Binding*>> All() const;

 private:
  struct Slots {
    std::size_t capacity;  // a power of two
    std::atomic<Binding*>* slot() { return reinterpret_cast<std::atomic<Binding*>*>(this + 1); }
    const std::atomic<Binding*>* slot() const {
      return reinterpret_cast<const std::atomic<Binding*>*>(this + 1);
    }
  };
  friend class SymbolTableFrame;  // binds a call's parameters in place

  static Slots* NewSlots(std::size_t capacity);
  static void Insert(Slots* slots, Binding* binding);
  static std::size_t HashSymbol(const Data* symbol) {
    auto bits = reinterpret_cast<std::uintptr_t>(symbol);
    bits ^= bits >> 17;
    bits *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(bits ^ (bits >> 29));
  }

  std::atomic<Slots*> slots_{nullptr};
  // The bindings while slots_ is absent, filled from the front. Once slots_
  // is published they are stale copies, still correct for a reader that
  // looked before.
  std::atomic<Binding*> inline_[kInline] = {};
  // Last, with a 32-bit count: the owner's small fields fill the rest of
  // the word (see SymbolTableFrame).
  std::atomic<std::uint32_t> count_{0};
};

// Inline: every lookup of a name asks each environment on its way out, and
// every call's parameter binding asks its fresh environment.
[[gnu::always_inline]] inline Binding* BindingTable::Find(const Data* symbol) const {
  const Slots* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) {
    for (const std::atomic<Binding*>& entry : inline_) {
      Binding* present = entry.load(std::memory_order_acquire);
      if (present == nullptr) return nullptr;
      if (present->Sym == symbol) return present;
    }
    return nullptr;
  }
  std::size_t mask = slots->capacity - 1;
  for (std::size_t i = HashSymbol(symbol) & mask;; i = (i + 1) & mask) {
    Binding* present = slots->slot()[i].load(std::memory_order_acquire);
    if (present == nullptr) return nullptr;
    if (present->Sym == symbol) return present;
  }
}

// The lock of one environment's writers: a byte. Every call makes an
// environment and binds its parameters under this lock, so it must be cheap
// to hold uncontended (one exchange to take, one store to give back) and
// small; writers of one environment rarely meet, and one that finds it
// taken gives its processor away until it is free.
class EnvironmentLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) WaitUntilFree();
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  void WaitUntilFree() const;

  std::atomic<bool> locked_{false};
};

// The global environment, "SystemGlobal" (made by the interpreter's start-up).
extern SymbolTableFrame* Global;

// An entry of the table of top-level environments: the environment last
// registered under one name. Entries stay at one address for the life of
// the process, so a function can keep its own and register each call's
// environment without looking the name up again.
using TopLevelSlot = std::atomic<SymbolTableFrame*>;

class SymbolTableFrame {
 public:
  // Creation (registers children of the global environment by name).
  friend SymbolTableFrame* NewSymbolTableFrameBelow(SymbolTableFrame* parent, std::string_view name);
  friend SymbolTableFrame* NewSymbolTableFrameBelowWithFrame(SymbolTableFrame* parent,
                                                             FrameMap* frame, std::string_view name);
  friend SymbolTableFrame* NewUnlistedCallEnvironment(SymbolTableFrame* parent, FrameMap* frame, const Text* name,
                                                      SymbolTableFrame* previous);

  std::string_view Name() const { return name_->view(); }
  SymbolTableFrame* Parent() const { return parent_; }
  SymbolTableFrame* Previous() const { return previous_; }
  void SetPrevious(SymbolTableFrame* previous) { previous_ = previous; }
  FrameMap* Frame() const { return frame_; }
  // Whether the table of top-level environments lists an environment made
  // below `parent` by its name (the global environment's children and the
  // parentless ones).
  static bool ListedBelow(const SymbolTableFrame* parent) { return parent == nullptr || parent == Global; }
  bool HasFrame() const { return frame_ != nullptr; }
  bool IsRestricted() const { return restricted_.load(std::memory_order_acquire); }
  void SetRestricted(bool restricted) { restricted_.store(restricted, std::memory_order_release); }

  std::int64_t Depth() const;

  // The stack of texts of the expressions this environment is evaluating,
  // newest first (interactive use only).
  void PushCurrentCode(std::string_view text);
  void PopCurrentCode();
  void ClearCurrentCode();
  std::string CurrentCodeString() const;
  std::vector<std::string> CurrentCode() const;

  // This environment's own binding of the name, if any.
  Binding* BindingNamed(std::string_view name) const;
  void SetBindingAt(std::string_view name, Binding* binding);
  // The symbol of the nearest binding of the name along Parent.
  Data* findSymbol(std::string_view name) const;
  // The nearest binding of the symbol's name: here, then each ancestor.
  Binding* FindBindingFor(const Data* symbol) const;
  // The binding in this environment only (frames not consulted).
  Binding* findBindingInLocalFrameFor(const Data* symbol) const;
  // A snapshot of the own bindings, in no particular order.
  std::vector<Binding*, base::gc::Allocator<Binding*>> Bindings() const;
  std::size_t BindingCount() const { return bindings_.Size(); }

  // Interns the name and binds it to nil through BindTo.
  Data* Intern(std::string_view name);
  // Assignment-or-definition: the nearest binding along Parent is replaced,
  // or a binding is made here. Frames are not consulted.
  Data* BindTo(Data* symbol, Data* value);
  // Definition here: an own binding is replaced or made; ancestors untouched.
  Data* BindLocallyTo(Data* symbol, Data* value);
  // The same for a parameter of a call, in the call's own environment (made
  // by NewCallEnvironment or NewUnlistedCallEnvironment, its body not yet
  // begun): the first parameters go straight into the environment's own
  // room. `shared`: other tasks may already reach the environment (the
  // top-level table lists it), so the binding takes the lock; otherwise the
  // caller is the only one that can refer to it.
  void BindParameter(Data* symbol, Data* value, bool shared);
  // Assignment: own binding, else a slot of this environment's frame (own or
  // inherited; stored into this frame), else the nearest ancestor's binding;
  // fails with "<name> is undefined" when none exists.
  base::Result<Data*> SetTo(Data* symbol, Data* value);

  Data* ValueOfWithFunctionSlotCheck(Data* symbol, bool need_function);

  // A value bound in the global environment belongs to trusted code: no
  // sandbox may change it in place (data.h, MarkAsCode). Marked as it is
  // bound, before any task can see it there.
  static void MarkIfGlobal(const SymbolTableFrame* owner, Data* value);
  Data* ValueOf(Data* symbol) { return ValueOfWithFunctionSlotCheck(symbol, false); }

 private:
  SymbolTableFrame(SymbolTableFrame* parent, FrameMap* frame, const Text* name,
                   SymbolTableFrame* previous = nullptr);
  // BindParameter's common case, by the writer that holds the lock or has
  // the environment to itself; false when it is not that case.
  bool BindParameterInPlace(Data* symbol, Data* value);
  Data* ValueThroughFrameOrParents(Data* symbol, bool need_function);
  Data* ValueInParents(Data* symbol) const;
  // The lookup past the global binding, out of line, for the cases
  // ValueOfWithFunctionSlotCheck does not finish in place: the own bindings
  // (in their table), then the frame and the ancestors.
  Data* ValueFromOwnBindingsOrBeyond(Data* symbol, bool need_function);
  // The lookup once the own bindings have not the name: the frame, the
  // ancestors.
  Data* ValueBeyondOwnBindings(Data* symbol, bool need_function);
  // A function found by a lookup is marked as a slot function or not (see
  // Function::SlotFunction); anything else is left alone.
  static void MarkSlotFunction(Data* value, bool slot_function);
  // A found binding's value, marked.
  static Data* FoundValue(const Binding* binding, bool slot_function);
  // Own binding of the symbol, made (with an absent value) when missing.
  Binding* OwnBindingFor(Data* symbol, Data* value, bool* created);

  using CodeStack = std::vector<const Text*, base::gc::Allocator<const Text*>>;

  const Text* name_;
  SymbolTableFrame* parent_;
  SymbolTableFrame* previous_ = nullptr;
  FrameMap* frame_;
  // Every call makes an environment, so its size is a cost of every call:
  // the three small fields after the table share its last word (the table
  // may overlap them), keeping the environment within a smaller slot of
  // the collector's.
  [[no_unique_address]] BindingTable bindings_;
  std::atomic<bool> restricted_;
  // No frame here, and Parent leads to the global environment: a symbol
  // that only the global environment binds (symbols.h) reads as its
  // global binding, with nothing to ask on the way.
  const bool reaches_global_;
  // How many of own_bindings_ are taken.
  std::uint8_t own_bindings_used_ = 0;
  mutable EnvironmentLock mutex_;  // writers of bindings_, and current_code_
  // Newest last; made on the first push (interactive use only).
  CodeStack* current_code_ = nullptr;
  // Room for the first bindings made here, so that a call's parameters
  // cost no allocation of their own.
  alignas(Binding) unsigned char own_bindings_[BindingTable::kInline][sizeof(Binding)];
};

SymbolTableFrame* NewSymbolTableFrameBelow(SymbolTableFrame* parent, std::string_view name);
SymbolTableFrame* NewSymbolTableFrameBelowWithFrame(SymbolTableFrame* parent, FrameMap* frame,
                                                    std::string_view name);
// The same for the environment of one call of a function or macro: the
// name's text is shared, not copied, and `entry` keeps the name's entry of
// the top-level table between calls (registration then looks nothing up).
// `previous` is the calling environment (Previous).
SymbolTableFrame* NewCallEnvironment(SymbolTableFrame* parent, FrameMap* frame, const Text* name,
                                     std::atomic<TopLevelSlot*>* entry, SymbolTableFrame* previous = nullptr);
// The same in two steps, for a call whose arguments are already values:
// the environment is made unlisted, its maker binds the parameters alone,
// and only then does the top-level table list it. Nothing runs in between
// that could look for it, so no one can tell it from the single step.
SymbolTableFrame* NewUnlistedCallEnvironment(SymbolTableFrame* parent, FrameMap* frame, const Text* name,
                                             SymbolTableFrame* previous = nullptr);
// Lists the environment (ListedBelow its parent) under its name.
void ListCallEnvironment(SymbolTableFrame* environment, std::atomic<TopLevelSlot*>* entry);


// ---- A call's environment, inline: every call makes one -----------------------

inline SymbolTableFrame::SymbolTableFrame(SymbolTableFrame* parent, FrameMap* frame, const Text* name,
                                          SymbolTableFrame* previous)
    : name_(name),
      parent_(parent),
      previous_(previous),
      frame_(frame != nullptr ? frame : (parent != nullptr ? parent->frame_ : nullptr)),
      restricted_(parent != nullptr && parent->IsRestricted()),
      reaches_global_(frame_ == nullptr && parent != nullptr && (parent == Global || parent->reaches_global_)) {}

// The entry of the top-level table for a name, made on its first use.
TopLevelSlot* TopLevelEntryFor(std::string_view name);

[[gnu::always_inline]] inline SymbolTableFrame* NewUnlistedCallEnvironment(SymbolTableFrame* parent,
                                                                           FrameMap* frame, const Text* name,
                                                                           SymbolTableFrame* previous) {
  return new (base::gc::Allocate(sizeof(SymbolTableFrame))) SymbolTableFrame(parent, frame, name, previous);
}

[[gnu::always_inline]] inline void ListCallEnvironment(SymbolTableFrame* environment,
                                                       std::atomic<TopLevelSlot*>* entry) {
  TopLevelSlot* slot = entry->load(std::memory_order_acquire);
  if (slot == nullptr) [[unlikely]] {
    slot = TopLevelEntryFor(environment->Name());
    entry->store(slot, std::memory_order_release);
  }
  slot->store(environment, std::memory_order_release);
}

[[gnu::always_inline]] inline SymbolTableFrame* NewCallEnvironment(SymbolTableFrame* parent, FrameMap* frame,
                                                                   const Text* name,
                                                                   std::atomic<TopLevelSlot*>* entry,
                                                                   SymbolTableFrame* previous) {
  SymbolTableFrame* environment = NewUnlistedCallEnvironment(parent, frame, name, previous);
  if (SymbolTableFrame::ListedBelow(parent)) ListCallEnvironment(environment, entry);
  return environment;
}

[[gnu::always_inline]] inline bool SymbolTableFrame::BindParameterInPlace(Data* symbol, Data* value) {
  if (bindings_.slots_.load(std::memory_order_relaxed) != nullptr) return false;
  std::uint32_t count = bindings_.count_.load(std::memory_order_relaxed);
  if (count >= BindingTable::kInline || own_bindings_used_ >= BindingTable::kInline) return false;
  // A parameter named twice, or named as `self`: the later binding wins.
  for (std::uint32_t i = 0; i < count; ++i) {
    Binding* present = bindings_.inline_[i].load(std::memory_order_relaxed);
    if (present->Sym == symbol) {
      present->set(value);
      return true;
    }
  }
  // The table fills its small array from the front: the next entry is free.
  Binding* binding = new (own_bindings_[own_bindings_used_++]) Binding(symbol, value);
  bindings_.inline_[count].store(binding, std::memory_order_release);
  bindings_.count_.store(count + 1, std::memory_order_release);
  return true;
}

[[gnu::always_inline]] inline void SymbolTableFrame::BindParameter(Data* symbol, Data* value, bool shared) {
  if (symbol != nullptr && symbol->type == SymbolType) MarkBoundOutsideGlobal(symbol);
  if (shared) mutex_.lock();
  bool bound = BindParameterInPlace(symbol, value);
  if (shared) mutex_.unlock();
  if (!bound) [[unlikely]] BindLocallyTo(symbol, value);
}

// The table of top-level environments: the global environment and every
// environment created with it (or nothing) as parent, by name.
SymbolTableFrame* FindTopLevelEnvironment(std::string_view name);
// All registered names, in no particular order.
std::vector<std::string> TopLevelEnvironmentNames();

// ---- Lookup, inline: every evaluation of a name asks ------------------------

[[gnu::always_inline]] inline void SymbolTableFrame::MarkSlotFunction(Data* value, bool slot_function) {
  // The mark is written only when it changes: a function called over and
  // over (by several threads, too) would otherwise take a store to its own
  // cache line on every lookup of its name.
  if (Function* f = FunctionOf(value); f != nullptr && f->SlotFunction.load(std::memory_order_relaxed) != slot_function) {
    f->SlotFunction.store(slot_function, std::memory_order_relaxed);
  }
}

[[gnu::always_inline]] inline Data* SymbolTableFrame::FoundValue(const Binding* binding, bool slot_function) {
  Data* value = binding->value();
  MarkSlotFunction(value, slot_function);
  return value;
}

// The two common cases in place, without a call: a global name (the
// functions and primitives a body calls) and the own bindings while they
// fit the small array (a call's parameters). Anything else continues out of
// line. A global name goes straight to its binding: nothing between here
// and the global environment can bind it, or the symbol would say so; a
// name the global environment does not bind either takes the ordinary way.
[[gnu::always_inline]] inline Data* SymbolTableFrame::ValueOfWithFunctionSlotCheck(Data* symbol, bool need_function) {
  if (reaches_global_ && OnlyBoundGlobally(symbol)) {
    if (Binding* binding = GlobalBindingSlot(symbol).load(std::memory_order_acquire)) {
      return FoundValue(binding, false);
    }
    return ValueFromOwnBindingsOrBeyond(symbol, need_function);
  }
  if (bindings_.slots_.load(std::memory_order_acquire) != nullptr) {
    return ValueFromOwnBindingsOrBeyond(symbol, need_function);
  }
  for (const std::atomic<Binding*>& entry : bindings_.inline_) {
    Binding* present = entry.load(std::memory_order_acquire);
    if (present == nullptr) break;
    if (present->Sym == symbol) return FoundValue(present, true);
  }
  return ValueBeyondOwnBindings(symbol, need_function);
}

}  // namespace ostrum

#endif  // ZEL_OSTRUM_ENVIRONMENT_H_
