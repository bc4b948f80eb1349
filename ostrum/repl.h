// The interactive loop: Lisp lines typed at a terminal (or piped in) are
// evaluated in an environment "Repl" below the global one and their values
// printed. Lines are read through libedit, whose history is kept in
// ".ostrum_history" in the working directory, in libedit's own format.
// Input is UTF-8 whatever the process's locale (a byte that starts no valid
// sequence reads as U+FFFD, as in the reader), and an expression left open
// at the end of a line reads on over the following lines, at the prompt
// "... ", until it is complete or the input ends.
//
// Repl() never returns after end of input or `(quit)`: both write the
// history file, print a farewell and end the process with status 0. It
// returns only when a failure that unwinds (a panic) reaches it.
#ifndef ZEL_OSTRUM_REPL_H_
#define ZEL_OSTRUM_REPL_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

inline constexpr std::string_view kHistoryFile = ".ostrum_history";
inline constexpr std::string_view kWelcome = "Welcome to Ostrum 1.0\nEvaluate '(quit)' to exit.\n\n";

// The farewell phrases `quit` chooses from.
inline constexpr std::array<std::string_view, 13> goodbyes = {
    "goodbye", "zai jian",         "tot ziens", "adieu",         "auf Wiedersehen",
    "shalom",  "arrivederci",      "ja mata ne", "anyeonghi gasyeo", "adues",
    "do svidan'ya", "farvel", "namárië",
};

// What the loop does once it has reported a panic: return to its caller
// (the developer's runner), or read the next line (a host whose process must
// not go on to other work when its loop was asked for).
enum class AfterPanic { kReturn, kContinue };
void Repl(AfterPanic after_panic = AfterPanic::kReturn);

// How the loop ends the process after `(quit)` or the end of its input:
// std::exit unless the host installs its own (a host whose background tasks
// must not see its static objects destroyed under them ends at once).
using ExitFunction = void (*)(int status);
void SetExitFunction(ExitFunction exit_function);

// The line editor, shared by the loop and the debugger. ReadLine shows the
// prompt (none when null; libedit shows none either when the input is not a
// terminal) and gives the line without its line end, or nothing at the end
// of input. The history operations pass over failures silently.
std::optional<std::string> ReadLine(const char* prompt);
void AddHistory(const std::string& line);
void WriteHistoryToFile(const std::string& path);
void LoadHistoryFromFile(const std::string& path);

// The body of `quit`: outside the interactive loop (and outside an
// expression typed at the debugger prompt) it returns nil; otherwise it
// writes the history file, logs a farewell between empty lines and ends the
// process with status 0.
base::Result<Data*> QuitImpl(Data* args, SymbolTableFrame* env);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_REPL_H_
