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

#include <cstddef>
#include <string_view>

#include "ostrum/data.h"

namespace ostrum {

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
