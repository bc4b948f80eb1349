/*
 * Implements a line-oriented prompt over a chain of environments. DebugRepl reads lines and hands
 * each non-empty one to DebugLine, which sends it either to Command or to EvaluateAtPrompt, and a
 * true result travels back up to end the loop. Commands answer on standard output, but steer later
 * evaluation only through shared atomics such as DebugSingleStep, DebugCurrentFrame and
 * DebugReturnValue. The listings follow the Previous links, so they show callers and not lexical
 * parents. RegisterDebugPrimitives installs the loop as a hook and binds the Lisp-level entry
 * points to the same switches and dump routines.
 */
#include "ostrum/debugger.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <cstdio>
#include <exception>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/flags.h"
#include "ostrum/function.h"
#include "ostrum/lists.h"
#include "ostrum/panic.h"
#include "ostrum/parser.h"
#include "ostrum/port.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"
#include "ostrum/repl.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;

void Print(std::string_view text) { (void)WriteToStandardOutput(text); }

// Goes to standard error while the listing that follows goes to standard output, so a capture of
// standard output alone does not contain this newline.
void PrintEmptyLineToStandardError() {
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The test compares the beginning and the end of this text and counts its 17 newlines, so adding a
// command line means changing that count too.
constexpr std::string_view kCommandSummary =
    "Vardane/Ostrum Debugger\n"
    "---------------------------\n"
    ":(+ func  - debug on entry to func\n"
    ":(- func  - don't debug on entry to func\n"
    ":(        - show functions marked as debug on entry\n"
    ":?        - show this command summary\n"
    ":b        - show the environment stack\n"
    ":c        - continue, exiting the debugger\n"
    ":d        - do a full dump of the environment stack\n"
    ":e on/off - Enable/disable debug on error\n"
    ":f frame# - do a full dump of a single environment frame\n"
    ":q        - quit Ostrum\n"
    ":r sexpr  - return from the current evaluation with the specified value\n"
    ":s        - single step (run to the next evaluation)\n"
    ":t on/off - Enable/disable tracing\n"
    ":u        - continue until the enclosing environment frame is returned to\n"
    "\n";

// Split at every single space: consecutive spaces give empty words.
std::vector<std::string> Words(std::string_view text) {
  // The result holds at least one word, so Command may call front() even for empty text. "e  on"
  // gives "e", "" and "on": three words, which processState then refuses.
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = text.find(' ', start);
    if (space == std::string_view::npos) {
      words.emplace_back(text.substr(start));
      return words;
    }
    words.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
}

// Cancels pending stops only. DebugReturnValue and the debug-on-entry names are left alone; `:r`
// depends on that, since it stores its value just before calling this.
void ClearStops() {
  DebugCurrentFrame.store(nullptr);
  DebugSingleStep.store(false);
  DebugEvalInDebugRepl.store(false);
}

// Parses and evaluates one expression at the prompt; prints parse and
// evaluation errors. Gives the value when there was one.
std::optional<Data*> EvaluateAtPrompt(std::string_view text, SymbolTableFrame* env) {
  // An empty optional means that an error was printed. A null Data* is still a value, so callers
  // must test the optional and not the pointer.
  base::Result<Data*> parsed = Parse(text);
  if (!parsed.ok()) {
    Print(fmt::format("Error: {}\n", parsed.error.message()));
    return std::nullopt;
  }
  // The flag is up only while the typed expression runs. If Eval throws, the store that lowers it
  // is skipped and the handler in DebugRepl puts the flag back.
  DebugEvalInDebugRepl.store(true);
  base::Result<Data*> result = Eval(parsed.value, env);
  DebugEvalInDebugRepl.store(false);
  if (!result.ok()) {
    Print(fmt::format("Error in evaluation: {}\n", result.error.message()));
    return std::nullopt;
  }
  return result.value;
}

// A decimal frame number, the whole word.
std::pair<bool, std::string> ReadFrameNumber(const std::string& word, long* number) {
  // std::from_chars accepts a leading minus but no plus, so a plus is removed first. A negative
  // number therefore parses here and is turned down later by DumpSingleFrame.
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *number);
  if (error == std::errc::result_out_of_range) return {false, "value out of range"};
  // from_chars stops at the first character that does not fit and still reports success: "1x"
  // yields 1 with end at the "x". Comparing end with the end of the word is what refuses it.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return {false, "not a decimal integer"};
  }
  return {true, ""};
}

void ChangeDebugOnEntry(const std::vector<std::string>& words, SymbolTableFrame* env, bool add) {
  // The second test catches a doubled space, as in ":(+  f", where the word after the command is
  // empty. Words after the name are ignored.
  if (words.size() < 2 || words[1].empty()) {
    Print("Missing function name.\n");
    return;
  }
  Data* function = funcOrNil(words[1], env);
  if (function == nullptr) return;
  if (add) {
    // The mark is made under the function's own name, not the word typed, so a function reached
    // through another variable is still recorded under the name it carries.
    AddDebugOnEntry(FunctionOf(function)->name());
  } else {
    RemoveDebugOnEntry(FunctionOf(function)->name());
  }
}

// Returns true when the command leaves the debugger.
bool Command(SymbolTableFrame* env, std::string_view text) {
  // The text comes without its ":" prefix. Commands are matched as whole words, and an unknown one
  // falls through to the final return: nothing is printed and the debugger stays open.
  std::vector<std::string> words = Words(text);
  const std::string& command = words.front();
  if (command == "(") {
    for (const std::string& name : DebugOnEntryNames()) Print(name + "\n");
  } else if (command == "(+") {
    ChangeDebugOnEntry(words, env, true);
  } else if (command == "(-") {
    ChangeDebugOnEntry(words, env, false);
  } else if (command == "?") {
    Print(kCommandSummary);
  } else if (command == "b") {
    DumpHeaders(env);
    Print("\n");
  } else if (command == "c") {
    ClearStops();
    return true;
  } else if (command == "d") {
    Dump(env);
  } else if (command == "e") {
    auto [ok, state] = processState(words);
    // processState has already printed the complaint when ok is false, and the switch then keeps
    // its earlier value.
    if (ok) DebugOnError.store(state);
  } else if (command == "f") {
    if (words.size() != 2) {
      Print("Missing frame number.\n");
    } else {
      long number = 0;
      auto [ok, reason] = ReadFrameNumber(words[1], &number);
      if (ok) {
        DumpSingleFrame(env, number);
      } else {
        Print(fmt::format("Bad frame number: '{}'. {}\n", words[1], reason));
      }
    }
  } else if (command == "q") {
    (void)QuitImpl(nullptr, env);
  } else if (command == "r") {
    // Since Words keeps empty words, joining with single spaces restores the typed text exactly,
    // including runs of spaces inside a string literal. "r  (+  40 2)" becomes " (+  40 2)".
    std::string expression;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (i > 1) expression += ' ';
      expression += words[i];
    }
    std::optional<Data*> value = EvaluateAtPrompt(expression, env);
    // After a parse or evaluation error the user stays at the prompt, and neither the return value
    // nor the stops have been touched.
    if (!value) return false;
    DebugReturnValue.store(*value);
    ClearStops();
    return true;
  } else if (command == "s") {
    // Unlike `:c`, this leaves DebugCurrentFrame as it is, so a stop requested earlier by `:u`
    // stays set.
    DebugSingleStep.store(true);
    return true;
  } else if (command == "t") {
    auto [ok, state] = processState(words);
    if (ok) LispTrace.store(state);
  } else if (command == "u") {
    // The condition looks at the lexical parent, whereas the listings walk Previous. What is
    // stored is env itself, not its parent.
    if (env->Parent() != nullptr) {
      DebugCurrentFrame.store(env);
      return true;
    }
    Print("Already at top frame.\n");
  }
  return false;
}

void DumpBindings(SymbolTableFrame* env) {
  for (Binding* binding : env->Bindings()) {
    Data* value = binding->value();
    // Built-in primitives are left out of the listing. A null value has no type to read, hence the
    // pointer test first; such a binding is listed.
    if (value != nullptr && value->type == PrimitiveType) continue;
    Print(fmt::format("   {} => {}\n", TextOf(binding->Sym), String(value)));
  }
}

}  // namespace

bool DebugLine(SymbolTableFrame* env, const std::string& line) {
  // substr(1) relies on the prefix being a single character. A line holding only ":" passes an
  // empty command, which matches nothing.
  if (line.starts_with(DebugCommandPrefix)) return Command(env, std::string_view(line).substr(1));
  if (std::optional<Data*> value = EvaluateAtPrompt(line, env)) {
    Print(fmt::format("==> {}\n", String(*value)));
  }
  return false;
}

void DebugRepl(SymbolTableFrame* env) {
  if (env == nullptr) env = Global;
  // A failure caught here leaves the flag as it stood when the debugger
  // was entered, so that the enclosing evaluation keeps its tracing and
  // `quit` its meaning.
  const bool evaluating_at_outer_prompt = DebugEvalInDebugRepl.load();
  // Covers the header, the reading and every command, so a C++ exception from any of them ends
  // this debugger session instead of reaching the code that opened it.
  try {
    DumpHeader(env);
    std::string last_line;
    for (;;) {
      // No value means the input has ended, which is handled like `:q`. Should QuitImpl return,
      // the stops are cleared so that evaluation does not come straight back to a prompt with
      // nothing to read.
      std::optional<std::string> line = ReadLine("D> ");
      if (!line) {
        (void)QuitImpl(nullptr, env);
        ClearStops();
        return;
      }
      if (line->empty()) continue;
      // Only an immediate repeat is kept out of the history. last_line starts empty and empty
      // lines were skipped above, so the first line of a session is added.
      if (*line != last_line) {
        AddHistory(*line);
        last_line = *line;
      }
      if (DebugLine(env, *line)) return;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must finish unwinding
  } catch (...) {
    // The exception is swallowed and the caller sees an ordinary return. Single step and the
    // current frame keep whatever values they had.
    std::fputs("Don't Panic!\n", stderr);
    std::fflush(stderr);
    DebugEvalInDebugRepl.store(evaluating_at_outer_prompt);
  }
}

// The second member means something only when the first is true. Exactly two words are required
// and the comparison is case-sensitive, so "ON" is refused.
std::pair<bool, bool> processState(const std::vector<std::string>& words) {
  if (words.size() != 2) {
    Print("Missing on/off.\n");
    return {false, false};
  }
  if (words[1] == "on") return {true, true};
  if (words[1] == "off") return {true, false};
  Print("on/off expected.\n");
  return {false, false};
}

Data* funcOrNil(std::string_view name, SymbolTableFrame* env) {
  // The lookup may reach beyond env's own bindings, but only a cell of FunctionType is accepted: a
  // primitive such as `car` gets the same message as an unbound name.
  Data* value = env->ValueOf(Intern(name));
  if (value != nullptr && value->type == FunctionType) return value;
  Print("No such function\n");
  return nullptr;
}

void Dump(SymbolTableFrame* env) {
  PrintEmptyLineToStandardError();
  InternalDump(env, 0);
}

// frame_number is the label given to the first frame printed; it skips nothing.
void InternalDump(SymbolTableFrame* env, long frame_number) {
  for (; env != nullptr; env = env->Previous(), ++frame_number) {
    Print(fmt::format("Frame {}: {}\n", frame_number, env->CurrentCodeString()));
    DumpBindings(env);
    Print("\n");
  }
}

void DumpSingleFrame(SymbolTableFrame* env, long frame_number) {
  // Stops early when the chain runs out: with two frames, number 5 leaves env null. A negative
  // number never enters the loop, so it needs its own test below.
  for (long i = 0; env != nullptr && i < frame_number; ++i) env = env->Previous();
  if (env == nullptr || frame_number < 0) {
    Print("Invalid frame selected.\n");
    return;
  }
  Print(fmt::format("{}\n", env->CurrentCodeString()));
  DumpBindings(env);
  Print("\n");
}

void DumpHeaders(SymbolTableFrame* env) {
  PrintEmptyLineToStandardError();
  InternalDumpHeaders(env, 0);
}

void InternalDumpHeaders(SymbolTableFrame* env, long frame_number) {
  // Counts along Previous from 0 just as DumpSingleFrame does, so a number shown by `:b` can be
  // given to `:f`.
  for (; env != nullptr; env = env->Previous(), ++frame_number) {
    Print(fmt::format("Frame {}: {}\n", frame_number, env->CurrentCodeString()));
  }
}

void DumpHeader(SymbolTableFrame* env) { Print(fmt::format("{}\n", env->CurrentCodeString())); }

// ---- The debug primitives ------------------------------------------------------

namespace {

// A switch read and written as std::atomic<bool> (some also mark what the
// evaluator watches).
template <typename Flag>
Result SwitchImpl(Data* args, Flag* flag) {
  // With no argument the switch is only read. Any value can be passed, as BooleanValue reduces it
  // to true or false: the tests show 0 turning a switch on and nil turning it off.
  if (Length(args) == 1) flag->store(BooleanValue(Car(args)));
  return BooleanCellFor(flag->load());
}

Result NamesList() {
  std::vector<std::string> names = DebugOnEntryNames();
  if (names.empty()) return NewEmptyList();
  CellVector cells;
  for (const std::string& name : names) cells.push_back(MakeStringCell(name));
  return ArrayToList(cells);
}

Result DebugTraceImpl(Data* args, SymbolTableFrame*) { return SwitchImpl(args, &DebugTrace); }
Result LispTraceImpl(Data* args, SymbolTableFrame*) { return SwitchImpl(args, &LispTrace); }
Result DebugOnErrorImpl(Data* args, SymbolTableFrame*) { return SwitchImpl(args, &DebugOnError); }
Result DebugOnEntryImpl(Data*, SymbolTableFrame*) { return NamesList(); }

Result AddDebugOnEntryImpl(Data* args, SymbolTableFrame*) {
  Function* function = FunctionOf(Car(args));
  // The cell's tag is checked as well as the pointer, and name() is reached only once both have
  // passed. Car(args) relies on the argument count of 1 given at registration.
  if (TagOf(Car(args)) != FunctionType || function == nullptr) return base::Error("No such function");
  AddDebugOnEntry(function->name());
  return NamesList();
}

Result RemoveDebugOnEntryImpl(Data* args, SymbolTableFrame*) {
  Function* function = FunctionOf(Car(args));
  if (TagOf(Car(args)) != FunctionType || function == nullptr) return base::Error("No such function");
  // Removing a name that was never marked is not an error; the caller just gets the remaining
  // names.
  RemoveDebugOnEntry(function->name());
  return NamesList();
}

Result DumpSymbolTableImpl(Data*, SymbolTableFrame* env) {
  Dump(env != nullptr ? env : Global);
  return {nullptr};
}

Result DebugImpl(Data*, SymbolTableFrame* env) {
  Print("Debugger\n");
  // Blocks until the user leaves the prompt; the primitive itself then evaluates to null.
  DebugRepl(env != nullptr ? env : Global);
  return {nullptr};
}

}  // namespace

void RegisterDebugPrimitives() {
  SetDebugRepl(&DebugRepl);
  // The switches, the removal and the dump act on the whole process (every
  // task's tracing, what every caller's functions do on entry, the standard
  // output), which is beyond what a sandbox may reach.
  MakeRestrictedPrimitiveFunction("debug-trace", "0|1", DebugTraceImpl);
  MakeRestrictedPrimitiveFunction("lisp-trace", "0|1", LispTraceImpl);
  // The one entry here without the restriction: it takes no argument and only lists names.
  MakePrimitiveFunction("debug-on-entry", "0", DebugOnEntryImpl);
  MakeRestrictedPrimitiveFunction("remove-debug-on-entry", "1", RemoveDebugOnEntryImpl);
  MakeRestrictedPrimitiveFunction("dump", "0", DumpSymbolTableImpl);
  MakeRestrictedPrimitiveFunction("debug", "0", DebugImpl);
  MakeRestrictedPrimitiveFunction("debug-on-error", "0|1", DebugOnErrorImpl);
  MakeRestrictedPrimitiveFunction("add-debug-on-entry", "1", AddDebugOnEntryImpl);
}

}  // namespace ostrum
