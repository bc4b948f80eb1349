/*
 * Keeps the debugger loop in one atomic pointer, which ProcessError consults at each failure.
 */
#include "ostrum/error_report.h"

#include <cstdio>
#include <string>

#include "ostrum/flags.h"

namespace ostrum {
namespace {

std::atomic<DebugReplFunction> debug_repl{nullptr};

}  // namespace

void SetDebugRepl(DebugReplFunction repl) { debug_repl.store(repl); }
DebugReplFunction InstalledDebugRepl() { return debug_repl.load(); }

base::Error ProcessError(std::string_view message, SymbolTableFrame* env) {
  // Loaded once, so the pointer tested is the one called, even if SetDebugRepl stores another
  // meanwhile.
  DebugReplFunction repl = debug_repl.load();
  if (DebugOnError.load() && IsInteractive.load() && repl != nullptr) {
    // A string_view need not end in a null byte, hence the explicit length.
    std::printf("ERROR!  %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
    repl(env);
    return base::Error();
  }
  return base::Error(std::string(message));
}

}  // namespace ostrum
