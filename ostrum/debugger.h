// The interactive debugger and the trace switches. The debugger loop reads
// lines at the prompt "D> ": lines starting with ":" are commands (":?"
// lists them), any other line is evaluated in the environment where
// evaluation stopped. It is opened by `debug`, by the error report while
// debug-on-error is on in the interactive loop, by the evaluator's stops
// (single step, ":u", debug on entry) and by the interactive loop after an
// error. Entries nest.
#ifndef ZEL_OSTRUM_DEBUGGER_H_
#define ZEL_OSTRUM_DEBUGGER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrum/data.h"

namespace ostrum {

inline constexpr std::string_view DebugCommandPrefix = ":";

// Runs the debugger loop on env until a command leaves it. A failure that
// unwinds while it runs ends the loop ("Don't Panic!" on standard error).
void DebugRepl(SymbolTableFrame* env);

// One line typed at the debugger prompt (already known not to be empty);
// true when the line leaves the debugger.
bool DebugLine(SymbolTableFrame* env, const std::string& line);

// The on/off argument of ":e" and ":t": {accepted, state}.
std::pair<bool, bool> processState(const std::vector<std::string>& words);
// The Function cell bound to the name in env, or null ("No such function").
Data* funcOrNil(std::string_view name, SymbolTableFrame* env);

// Listings of an environment and its calling chain (Previous links).
void Dump(SymbolTableFrame* env);
void InternalDump(SymbolTableFrame* env, long frame_number);
void DumpSingleFrame(SymbolTableFrame* env, long frame_number);
void DumpHeaders(SymbolTableFrame* env);
void InternalDumpHeaders(SymbolTableFrame* env, long frame_number);
void DumpHeader(SymbolTableFrame* env);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_DEBUGGER_H_
