#include "ostrum/flags.h"

namespace ostrum {

std::atomic<bool> IsInteractive{false};
std::atomic<bool> LispTrace{false};
std::atomic<bool> DebugTrace{false};
std::atomic<bool> DebugSingleStep{false};
std::atomic<bool> DebugOnError{false};
std::atomic<bool> DebugEvalInDebugRepl{false};
std::atomic<SymbolTableFrame*> DebugCurrentFrame{nullptr};
std::atomic<SymbolTableFrame*> DebugErrorEnv{nullptr};
std::atomic<Data*> DebugReturnValue{nullptr};

}  // namespace ostrum
