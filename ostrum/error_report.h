// The one way primitives report failures. In ordinary service it turns the
// message into an error; in the interactive loop with debug-on-error on it
// prints the message and opens the debugger, and the failing step then
// yields nil without an error.
#ifndef ZEL_OSTRUM_ERROR_REPORT_H_
#define ZEL_OSTRUM_ERROR_REPORT_H_

#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

base::Error ProcessError(std::string_view message, SymbolTableFrame* env);

// The primitive-body convention: nil as the value, with ProcessError's result.
inline base::Result<Data*> Fail(std::string_view message, SymbolTableFrame* env) {
  return {nullptr, ProcessError(message, env)};
}

// The debugger loop that ProcessError opens; installed by the debugger.
using DebugReplFunction = void (*)(SymbolTableFrame* env);
void SetDebugRepl(DebugReplFunction repl);
// The installed debugger loop, or nullptr; the evaluator opens it too.
DebugReplFunction InstalledDebugRepl();

}  // namespace ostrum

#endif  // ZEL_OSTRUM_ERROR_REPORT_H_
