#include "ostrum/repl.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <locale.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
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

// The prompt of the lines that continue an unfinished expression.
constexpr const char* kContinuationPrompt = "... ";

// True for the parse errors of input that ends inside a list or literal.
bool IsUnfinishedExpression(const base::Error& error) {
  const std::string_view message = error.message();
  return message == kEofInListError || message == kEofInBytearrayError || message == kEofInFrameError;
}

// Bytes read from the editor's input but not yet handed out as a character
// (at most one: the byte that ended an unfinished sequence). Guarded by the
// editor's mutex, like everything of the line editor.
std::string pending_input;

// One byte of the editor's input, or EOF.
int ReadInputByte(FILE* stream) {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(::fileno(stream), &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return EOF;
  }
}

// The line editor's character source. libedit's own decodes through the
// process's locale, which is plain ASCII unless the program chose another,
// and drops every byte it cannot decode: "été" would arrive as "t". Texts
// are UTF-8 here whatever the locale, so the editor gets code points decoded
// by the reader's own rule: a byte that starts no valid sequence reads as
// U+FFFD, one per byte, exactly as it would in a file or after -e.
int ReadUtf8Character(FILE* stream) {
  if (pending_input.empty()) {
    int first = ReadInputByte(stream);
    if (first == EOF) return EOF;
    pending_input.push_back(static_cast<char>(first));
  }
  const auto lead = static_cast<unsigned char>(pending_input[0]);
  const std::size_t needed = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Read no further than the sequence needs, so a terminal never waits for
  // a key beyond the one typed, and stop at a byte that cannot continue it.
  while (pending_input.size() < needed && lead >= 0xC2 && lead <= 0xF4) {
    const auto last = static_cast<unsigned char>(pending_input.back());
    if (pending_input.size() > 1 && (last & 0xC0) != 0x80) break;
    int next = ReadInputByte(stream);
    if (next == EOF) break;
    pending_input.push_back(static_cast<char>(next));
  }
  utf8proc_int32_t code = 0;
  utf8proc_ssize_t used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(pending_input.data()),
                                           static_cast<utf8proc_ssize_t>(pending_input.size()), &code);
  if (used <= 0) {
    pending_input.erase(0, 1);
    return 0xFFFD;
  }
  pending_input.erase(0, static_cast<std::size_t>(used));
  return code;
}

// The editor keeps its line as wide characters and hands it back encoded in
// the calling thread's locale; a UTF-8 character type for the editor's calls
// keeps every code point (and lets it measure them on the terminal) without
// changing the locale the rest of the process runs in.
class EditorLocale {
 public:
  EditorLocale() {
    static locale_t utf8 = [] {
      locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
      if (made == static_cast<locale_t>(nullptr)) {
        made = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
      }
      return made;
    }();
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
    ::rl_getc_function = ReadUtf8Character;
  }
  ~EditorLocale() {
    if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
  }
  EditorLocale(const EditorLocale&) = delete;
  EditorLocale& operator=(const EditorLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace

std::optional<std::string> ReadLine(const char* prompt) {
  std::lock_guard lock(EditorMutex());
  EditorLocale locale;
  char* line = ::readline(prompt != nullptr ? prompt : "");
  if (line == nullptr) return std::nullopt;
  std::string copy(line);
  std::free(line);
  while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r')) copy.pop_back();
  return copy;
}

void AddHistory(const std::string& line) {
  std::lock_guard lock(EditorMutex());
  EditorLocale locale;
  ::add_history(line.c_str());
}

void WriteHistoryToFile(const std::string& path) {
  std::lock_guard lock(EditorMutex());
  // The history may hold secrets typed at the prompt: the file is made
  // readable by its owner only before the editor fills it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  EditorLocale locale;
  (void)::write_history(path.c_str());
}

void LoadHistoryFromFile(const std::string& path) {
  std::lock_guard lock(EditorMutex());
  EditorLocale locale;
  (void)::read_history(path.c_str());
}

static std::atomic<ExitFunction>& InstalledExit() {
  static std::atomic<ExitFunction> exit_function{nullptr};
  return exit_function;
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
  if (ExitFunction exit_function = InstalledExit().load()) exit_function(0);
  std::exit(0);
}

void SetExitFunction(ExitFunction exit_function) { InstalledExit().store(exit_function); }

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
        std::string text = std::move(*line);
        base::Result<Data*> parsed = Parse(text);
        // An expression left open reads on over the following lines, as a
        // pasted or piped description file needs; the end of input abandons
        // it with the parser's message.
        while (!parsed.ok() && IsUnfinishedExpression(parsed.error)) {
          std::optional<std::string> more = ReadLine(kContinuationPrompt);
          if (!more) break;
          text += '\n';
          text += *more;
          parsed = Parse(text);
        }
        if (!parsed.ok()) {
          Print(fmt::format("Error: {}\n", parsed.error.message()));
          continue;
        }
        if (text != last_added) {
          AddHistory(text);
          last_added = text;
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
