// Process-wide switches of the interactive loop, the debugger and tracing.
// They are meant for the one task that runs the interactive loop; they are
// atomic so that other tasks reading them stay well-defined.
#ifndef ZEL_OSTRUM_FLAGS_H_
#define ZEL_OSTRUM_FLAGS_H_

#include <atomic>

#include "ostrum/data.h"

namespace ostrum {

extern std::atomic<bool> IsInteractive;
extern std::atomic<bool> LispTrace;
extern std::atomic<bool> DebugTrace;
extern std::atomic<bool> DebugSingleStep;
extern std::atomic<bool> DebugOnError;
extern std::atomic<bool> DebugEvalInDebugRepl;
extern std::atomic<SymbolTableFrame*> DebugCurrentFrame;
extern std::atomic<SymbolTableFrame*> DebugErrorEnv;
extern std::atomic<Data*> DebugReturnValue;

}  // namespace ostrum

#endif  // ZEL_OSTRUM_FLAGS_H_
