// Binding handler code into the registry, the per-game lock-out, developer
// binding files (hax0r mode) and the installation of stored handlers.
#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "db/game_store.h"
#include "game_events/game_events.h"
#include "game_events/internal.h"
#include "logger/logger.h"
#include "ostrum/eval.h"
#include "ostrum/parser.h"
#include "ostrum/reader.h"
#include "utils/panic.h"

namespace game_events {
namespace {

// Hax0r mode belongs to the task loading a developer file: bindings made
// meanwhile on other tasks keep their levels. Loads run one at a time.
std::atomic<std::thread::id> g_hax0r_task{};
// loadHax0rBindings holds this for its whole walk, because g_hax0r_task has room for one thread
// only: a second load at the same time would overwrite the mark of the first.
std::mutex g_hax0r_loads;

// Marks the current thread as the loading one for the lifetime of the object, and clears the mark
// when an exception ends the load too. Objects must not be nested, as the inner destructor would
// end the mode for the outer one; a copy would do the same, hence the deleted copy operations.
class Hax0rModeOn {
 public:
  Hax0rModeOn() { g_hax0r_task.store(std::this_thread::get_id(), std::memory_order_release); }
  ~Hax0rModeOn() { g_hax0r_task.store(std::thread::id(), std::memory_order_release); }
  Hax0rModeOn(const Hax0rModeOn&) = delete;
  Hax0rModeOn& operator=(const Hax0rModeOn&) = delete;
};

std::string ErrorDetail(const base::Error& e) { return e.ok() ? "<nil>" : db::FullRepresentation(e); }

// The parameter is unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

// A default thread id stands for no running thread, so this is false on every thread while no load
// is in progress.
bool Hax0rMode() { return g_hax0r_task.load(std::memory_order_acquire) == std::this_thread::get_id(); }

// Compiles the code in the game's sandbox and stores the resulting function as the handler for
// this level. Nothing is stored until the level, the evaluation and the result type have passed,
// so a failed bind leaves an earlier handler in place.
base::Error Bind(std::int64_t level, const std::string& game, const std::string& event, const std::string& code,
                 const std::string& postEvent) {
  // Replaces the level before it is checked, so a developer file binds at Hax0rLevel whatever
  // level it asks for.
  if (Hax0rMode()) level = levels::Hax0rLevel;
  if (!levels::IsValidLevel(level)) return base::Error("Invalid event binding level.");
  GameSandbox* sandbox = getSandboxForGame(game);
  logger::Debug("Creating - Level: {}, Game: {}, Event: {}, Post Event: {}\n", level, game, event, postEvent);
  logger::Debug("Code: {}\n", code);
  base::Result<ostrum::Data*> compiled = ParseAndEvalBudgeted(code, sandbox->Env);
  if (compiled.error.failed()) return compiled.error;
  // The text is evaluated, not just parsed, and has to yield a function: code that evaluates to a
  // number or a string is refused here.
  if (ostrum::TagOf(compiled.value) != ostrum::FunctionType) return base::Error("Handler code must be a function");
  PutHandler(level, game, event, compiled.value);
  // Taken only now, so the sandbox's Mutex is not held while the handler code is evaluated.
  std::lock_guard lock(sandbox->Mutex);
  sandbox->EventsWithHandlers.insert(event);
  if (!postEvent.empty()) sandbox->PostDispatchEventsByEvent[event].push_back(postEvent);
  return base::Error();
}

base::Result<ostrum::Data*> createHandler(std::int64_t level, const std::string& game, const std::string& event,
                                          const std::string& code, const std::string& postEvent) {
  // Registration comes first and is not undone: when Bind fails afterwards, the event stays
  // registered without the new handler.
  base::Result<db::Registration> registered = db::RegisterEvent(game, event, 0, 100);
  if (registered.error.failed()) return registered.error;
  if (base::Error e = Bind(level, game, event, code, postEvent); e.failed()) return e;
  return ostrum::MakeStringCell("OK");
}

// The three functions work on the mutex in the game's own sandbox, so locking out one game does
// not hold up another.
void LockoutGame(const std::string& game) { getSandboxForGame(game)->LockoutMutex.Lock(); }
void UnlockGame(const std::string& game) { getSandboxForGame(game)->LockoutMutex.Unlock(); }
void WaitForGameLockout(const std::string& game) { getSandboxForGame(game)->LockoutMutex.Wait(); }

// Called for each entry of the walk, folders and unreadable entries included. A failure to load
// the file takes precedence over walkError; without one, walkError is passed back so that the walk
// can end on it.
base::Error loadHax0rBindingsFile(const std::string& path, bool hasInfo, const base::Error& walkError) {
  base::Error result;
  utils::CallWithPanicProtection(
      [&] {
        if (!hasInfo) return;
        const std::string base = std::filesystem::path(path).filename().string();
        if (::fnmatch("*.lsp", base.c_str(), 0) != 0) return;
        std::string game = base;
        // Derives the game from the file name by removing each ".lsp", not just the last, and then
        // raising the case: "csgo.lsp" and "csgo.lsp.lsp" both give "CSGO".
        for (std::size_t at = game.find(".lsp"); at != std::string::npos; at = game.find(".lsp")) game.erase(at, 4);
        game = Upper(game);
        GameSandbox* sandbox = getSandboxForGame(game);
        base::Result<ostrum::Data*> r;
        {
          // The inner block limits the mode to the evaluation of the file, so the mark is cleared
          // before the result is logged.
          Hax0rModeOn on;
          // The developer's whole file may take its time; each handler it
          // binds is compiled within the budget.
          r = ostrum::ProcessFileInEnvironment(path, sandbox->Env);
        }
        logger::Info("Hax0r bindings file: {} loaded into environment {}. err: {}", path, game, ErrorDetail(r.error));
        if (r.error.failed()) {
          logger::Error("Could not load hax0r bindings file: '{}': {}", base, r.error.message());
          result = base::Error::Format("Error loading hax0r bindings file: '{}': {}", base, r.error.message());
        }
      },
      "Loading hax0r binding file " + path, false);
  if (result.failed()) return result;
  return walkError;
}

void loadHax0rBindings() {
  std::lock_guard serial(g_hax0r_loads);
  namespace fs = std::filesystem;
  const std::string root = GetPaths().hax0r_bindings;
  // The walk in lexical order, each folder before what it holds; the first
  // failing entry ends it.
  std::function<base::Error(const fs::path&)> walk = [&](const fs::path& path) -> base::Error {
    // Failures are returned in the error_code instead of thrown, so a missing root folder ends the
    // walk with an ordinary error.
    std::error_code status_error;
    fs::file_status status = fs::status(path, status_error);
    if (status_error) {
      base::Error e = base::Error::Format("lstat {}: {}", path.string(), status_error.message());
      (void)loadHax0rBindingsFile(path.string(), false, e);
      return e;
    }
    if (!fs::is_directory(status)) return loadHax0rBindingsFile(path.string(), true, base::Error());
    std::error_code list_error;
    // directory_iterator returns entries in no particular order. They are collected and sorted
    // before anything is loaded, so that files binding the same event are loaded in a repeatable
    // order.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, list_error), end; !list_error && it != end; it.increment(list_error)) {
      entries.push_back(it->path());
    }
    base::Error readError;
    if (list_error) readError = base::Error::Format("open {}: {}", path.string(), list_error.message());
    // Reports the folder itself first. If listing it failed, the error comes back here and none of
    // the entries collected so far are loaded.
    if (base::Error e = loadHax0rBindingsFile(path.string(), true, readError); e.failed()) return e;
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      if (base::Error e = walk(entry); e.failed()) return e;
    }
    return base::Error();
  };
  // The error goes to the log only. Files loaded before the failing entry keep their bindings.
  if (base::Error e = walk(root); e.failed()) {
    logger::Error("Error loading hax0r binding files: {}", ErrorDetail(e));
  }
}

base::Error CreateAndInstallHandler(const std::string& game, const std::string& event) {
  base::Result<ostrum::Data*> parsed = ostrum::Parse(R"((create-and-install-handler "" ""))");
  // The template is parsed only for its first element, the symbol to call. The names are then
  // added as string cells, so quotes or parentheses in them remain data and cannot alter the
  // expression.
  ostrum::Data* call = ostrum::InternalMakeList(
      {ostrum::Car(parsed.value), ostrum::MakeStringCell(game), ostrum::MakeStringCell(event)});
  return ostrum::Eval(call, ostrum::Global).error;
}

}  // namespace game_events
