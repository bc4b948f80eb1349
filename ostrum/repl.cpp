#include "ostrum/repl.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "ostrum/debugger.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/flags.h"
#include "ostrum/log.h"
#include "ostrum/panic.h"
#include "ostrum/parser.h"
#include "ostrum/port.h"
#include "ostrum/printer.h"
#include "ostrum/random.h"

namespace ostrum {
namespace {

// libedit keeps global state; the loop and the debugger normally use it from
// one task, but a Lisp task that stops in the debugger may read too.
std::recursive_mutex& EditorMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

void Print(std::string_view text) { (void)WriteToStandardOutput(text); }

}  // namespace

std::optional<std::string> ReadLine(const char* prompt) {
  std::lock_guard lock(EditorMutex());
  char* line = ::readline(prompt != nullptr ? prompt : "");
  if (line == nullptr) return std::nullopt;
  std::string copy(line);
  std::free(line);
  while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r')) copy.pop_back();
  return copy;
}

void AddHistory(const std::string& line) {
  std::lock_guard lock(EditorMutex());
  ::add_history(line.c_str());
}

void WriteHistoryToFile(const std::string& path) {
  std::lock_guard lock(EditorMutex());
  // The history may hold secrets typed at the prompt: the file is made
  // readable by its owner only before the editor fills it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  (void)::write_history(path.c_str());
}

void LoadHistoryFromFile(const std::string& path) {
  std::lock_guard lock(EditorMutex());
  (void)::read_history(path.c_str());
}

base::Result<Data*> QuitImpl(Data*, SymbolTableFrame*) {
  if (!IsInteractive.load() && !DebugEvalInDebugRepl.load()) return {nullptr};
  WriteHistoryToFile(std::string(kHistoryFile));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  SeedRandom(static_cast<std::uint64_t>(seconds.count()));
  std::string_view phrase = goodbyes[NextRandom() % goodbyes.size()];
  LogPrintf("\n\n%.*s\n\n", static_cast<int>(phrase.size()), phrase.data());
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(0);
}

void Repl(AfterPanic after_panic) {
  IsInteractive.store(true);
  Print(kWelcome);
  LoadHistoryFromFile(std::string(kHistoryFile));
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "Repl");
  std::string last_added;
  for (;;) {
    try {
      for (;;) {
        DebugCurrentFrame.store(nullptr);
        DebugSingleStep.store(false);
        DebugEvalInDebugRepl.store(false);
        env->ClearCurrentCode();

        std::optional<std::string> line = ReadLine("> ");
        if (!line) {
          (void)QuitImpl(nullptr, env);
          return;  // not reached: quit ends the process in the interactive loop
        }
        if (line->empty()) continue;
        base::Result<Data*> parsed = Parse(*line);
        if (!parsed.ok()) {
          Print(fmt::format("Error: {}\n", parsed.error.message()));
          continue;
        }
        if (*line != last_added) {
          AddHistory(*line);
          last_added = *line;
        }
        base::Result<Data*> result = Eval(parsed.value, env);
        if (!result.ok()) {
          Print(fmt::format("Error in evaluation: {}\n", result.error.message()));
          if (DebugOnError.load()) {
            // Errors that reach the loop did not pass through the error report
            // (which would have stopped at the failing primitive): the loop's
            // own environment, whose evaluation stack text still names the
            // failed expression, is where the developer looks.
            DebugErrorEnv.store(env);
            DebugRepl(env);
          }
          continue;
        }
        Print(fmt::format("==> {}\n", String(result.value)));
      }
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must finish unwinding
    } catch (...) {
      Print(fmt::format("Don't Panic! {}\n", PanicDescription(std::current_exception())));
      if (after_panic == AfterPanic::kReturn) return;
    }
  }
}

}  // namespace ostrum
