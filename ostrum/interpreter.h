// Start-up of the interpreter: the global environment and the built-in
// primitives. Initialize() runs once per process, before any host registers
// primitives of its own; later calls do nothing.
#ifndef ZEL_OSTRUM_INTERPRETER_H_
#define ZEL_OSTRUM_INTERPRETER_H_

#include "ostrum/data.h"

namespace ostrum {

void Initialize();

// The value that reading returns at the end of input: the symbol __EOF__.
extern Data* EofObject;

}  // namespace ostrum

#endif  // ZEL_OSTRUM_INTERPRETER_H_
