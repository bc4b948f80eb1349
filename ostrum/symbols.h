// The process-wide symbol table: one symbol cell per name, so two symbols
// are the same exactly when they are the same cell. Guarded by a
// reader-writer lock; looking up an existing name takes only the read lock.
//
// A symbol named by code (the Lisp reader, C++ callers of Intern) lives as
// long as the process. A symbol first made for data (member names of
// decoded JSON, which games choose freely) is held weakly until code asks
// for the same name, which makes it permanent: while unreferenced it is
// collected, and made anew on its next use, so posted documents cannot grow
// the table without end. Either way a name has one cell while it is alive.
#ifndef ZEL_OSTRUM_SYMBOLS_H_
#define ZEL_OSTRUM_SYMBOLS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ostrum/data.h"

namespace ostrum {

struct Binding;

// What the evaluator asks of a symbol on every evaluation is kept in the
// symbol cell's marks (beside kCodeMark, see data.h), where reading it costs
// nothing beyond the cell's type byte. The name's shape is set as the
// symbol is made (names never change); kBoundOutsideGlobal once any
// environment but the global one binds the symbol, and never cleared.
inline constexpr std::uint8_t kNakedName = 2;           // the name ends in ':'
inline constexpr std::uint8_t kShortcutName = 4;        // a head the shortcut rules may rewrite
inline constexpr std::uint8_t kBoundOutsideGlobal = 8;  // see SymbolTableFrame::ValueOf...

// Whether a head symbol's name has the shape of a shortcut rule's (a naked
// symbol's among them): "<-" in front, or at the end ":", "<-", ":!", ":?",
// ":>" or ":^". Most heads end in a letter or an operator no rule looks at.
[[gnu::always_inline]] inline bool MayBeShortcut(std::string_view name) {
  if (name.empty()) return false;
  char last = name.back();
  if (last == ':') return true;
  if (name.size() < 2) return false;
  if (name[0] == '<' && name[1] == '-') return true;
  char before = name[name.size() - 2];
  if (before == '<') return last == '-';
  return before == ':' && (last == '!' || last == '?' || last == '>' || last == '^');
}

// A symbol: its cell, the global environment's binding of it, and its
// name's text, in one object (one allocation; names being short, one slot
// of the size a lone cell would take with a text beside it). Every symbol
// cell is the first member of one of these.
struct SymbolObject {
  Data cell;
  // The global environment's binding of the symbol, from the moment it is
  // made (bindings there are never removed, only replaced, and a replacement
  // is stored here too): a lookup that can only end there goes straight to
  // it, without probing the global table.
  std::atomic<Binding*> global_binding;
  Text name;  // followed by the name's bytes and a NUL
};

// The slot of the global binding of a symbol cell (which must be one).
inline std::atomic<Binding*>& GlobalBindingSlot(Data* symbol) {
  return reinterpret_cast<SymbolObject*>(symbol)->global_binding;
}

// Whether a symbol's name ends in ':' (a naked symbol evaluates to itself).
[[gnu::always_inline]] inline bool IsNakedSymbol(const Data* symbol) {
  return (symbol->marks.load(std::memory_order_relaxed) & kNakedName) != 0;
}

// Whether no environment but the global one has ever bound the symbol:
// then a lookup of it anywhere below the global environment (and no frame)
// finds the global binding or nothing. Not a symbol: false.
[[gnu::always_inline]] inline bool OnlyBoundGlobally(const Data* symbol) {
  return symbol != nullptr && symbol->type == SymbolType &&
         (symbol->marks.load(std::memory_order_relaxed) & kBoundOutsideGlobal) == 0;
}

// Records that an environment other than the global one binds the symbol;
// called before that binding can be seen. Written once per symbol.
inline void MarkBoundOutsideGlobal(Data* symbol) {
  if ((symbol->marks.load(std::memory_order_relaxed) & kBoundOutsideGlobal) == 0) {
    symbol->marks.fetch_or(kBoundOutsideGlobal, std::memory_order_relaxed);
  }
}

// The unique symbol cell for the name, created on first use; permanent.
Data* Intern(std::string_view name);

// The same cell as Intern would give, but one made here (or by an earlier
// call here) is collected once nothing refers to it. For names read from
// data rather than code.
Data* InternForData(std::string_view name);

// The symbol named by the symbol's name followed by ":"; cached on the
// symbol, so the evaluator's frame lookups do not build texts.
Data* NakedSymbolOf(Data* symbol);

// How many symbols exist: the permanent ones and the data ones not yet
// collected (for tests and diagnostics).
std::size_t InternedSymbolCount();

}  // namespace ostrum

#endif  // ZEL_OSTRUM_SYMBOLS_H_
