// The process-wide symbol table: one symbol cell per name, for the life of
// the process, so two symbols are the same exactly when they are the same
// cell. Guarded by a reader-writer lock; looking up an existing name takes
// only the read lock.
#ifndef ZEL_OSTRUM_SYMBOLS_H_
#define ZEL_OSTRUM_SYMBOLS_H_

#include <cstddef>
#include <string_view>

#include "ostrum/data.h"

namespace ostrum {

// The unique symbol cell for the name, created on first use.
Data* Intern(std::string_view name);

// The symbol named by the symbol's name followed by ":"; cached on the
// symbol, so the evaluator's frame lookups do not build texts.
Data* NakedSymbolOf(Data* symbol);

// How many symbols exist (for tests and diagnostics).
std::size_t InternedSymbolCount();

}  // namespace ostrum

#endif  // ZEL_OSTRUM_SYMBOLS_H_
