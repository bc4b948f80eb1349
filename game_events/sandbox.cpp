// Game sandboxes: one restricted environment per game below the global one,
// with the per-game tables the dispatch, binding and built-ins share, and
// the messages the core sends to the game's `Generic-Initializer` frame.
#include <map>
#include <memory>
#include <shared_mutex>

#include "base/gc.h"
#include "db/game_store.h"
#include "game_events/game_events.h"
#include "game_events/internal.h"
#include "logger/logger.h"
#include "ostrum/budget.h"
#include "ostrum/lists.h"
#include "ostrum/parser.h"
#include "ostrum/symbols.h"

namespace game_events {
namespace {

// Creates a sandbox the first time a game is asked for, runs the initializer file in its
// environment once, and from then on talks to it by evaluating small message expressions there.
// The table finds a sandbox by game name or by environment, and its lock covers only the maps,
// never an evaluation. Each sandbox has a mutex for its own tables and a separate one for its
// initialization. The lock-out lets one thread hold back the initialize message that other threads
// would send.
struct SandboxTable {
  std::shared_mutex mutex;
  std::map<std::string, std::unique_ptr<GameSandbox>, std::less<>> byName;
  std::map<const ostrum::SymbolTableFrame*, GameSandbox*> byEnv;
  // The environments, where the collector sees them: a sandbox lives as
  // long as the process, whatever else is registered under its name.
  std::vector<ostrum::SymbolTableFrame*, base::gc::RootAllocator<ostrum::SymbolTableFrame*>> envs;
};

SandboxTable& Table() {
  static auto* table = new SandboxTable();
  return *table;
}

std::mutex g_paths_mutex;
Paths& PathsSlot() {
  static auto* paths = new Paths();
  return *paths;
}

// Copies the pointers out so that callers can evaluate code in each sandbox without the table
// lock. Evaluated code may ask for a new sandbox, which needs that lock exclusively. The pointers
// stay good because nothing here erases an entry.
std::vector<GameSandbox*> AllSandboxes() {
  SandboxTable& t = Table();
  std::shared_lock lock(t.mutex);
  std::vector<GameSandbox*> all;
  all.reserve(t.byName.size());
  for (auto& [name, sandbox] : t.byName) all.push_back(sandbox.get());
  return all;
}

// A message to the generic initializer: the fixed text's expression with
// the values put in at the given places. Names reach the frame as cells,
// never as source text, so no game name can change what is evaluated.
ostrum::Data* Message(std::string_view text, std::initializer_list<std::pair<std::size_t, ostrum::Data*>> values) {
  // Positions count from 0 over the top-level cells: in (send Generic-Initializer initialize: #t
  // "") the #t is 3 and the "" is 4. A position past the end is ignored, so a changed text needs
  // its positions changed with it.
  base::Result<ostrum::Data*> parsed = ostrum::Parse(text);
  std::vector<ostrum::Data*> cells;
  for (ostrum::Data* c = parsed.value; ostrum::NotNilP(c); c = ostrum::Cdr(c)) cells.push_back(ostrum::Car(c));
  for (const auto& [at, value] : values) {
    if (at < cells.size()) cells[at] = value;
  }
  return ostrum::ArrayToList(cells);
}

base::Result<ostrum::Data*> Send(GameSandbox* sandbox, ostrum::Data* message) {
  return EvalBudgeted(message, sandbox->Env);
}

}  // namespace

// Must come before the first sandbox is made: the initializer's path is built from install_dir
// when it runs, and a later change does not run it again.
void SetPaths(Paths paths) {
  std::lock_guard lock(g_paths_mutex);
  PathsSlot() = std::move(paths);
}
Paths GetPaths() {
  std::lock_guard lock(g_paths_mutex);
  return PathsSlot();
}

// ---- Lock-out ---------------------------------------------------------------

void Lockout::Lock() {
  std::unique_lock lock(mutex_);
  // The owner may lock again without blocking, but nothing is counted: after two calls to Lock, a
  // single Unlock frees it.
  if (held_ && owner_ == std::this_thread::get_id()) return;
  free_.wait(lock, [this] { return !held_; });
  held_ = true;
  owner_ = std::this_thread::get_id();
}

void Lockout::Unlock() {
  std::lock_guard lock(mutex_);
  // A call from a thread that is not the owner changes nothing.
  if (!held_ || owner_ != std::this_thread::get_id()) return;
  held_ = false;
  owner_ = {};
  free_.notify_all();
}

// Waits for the lock-out to be free without taking it, so another thread may lock it again right
// after the return. The owner passes at once, as it would otherwise wait for itself.
void Lockout::Wait() {
  std::unique_lock lock(mutex_);
  if (held_ && owner_ == std::this_thread::get_id()) return;
  // A handler's nested dispatch waits no longer than its budget allows.
  if (ostrum::HasBudget()) {
    if (!free_.wait_until(lock, ostrum::BudgetDeadline(), [this] { return !held_; })) {
      // CheckBudget runs without mutex_, so the holder can still get into Unlock meanwhile.
      lock.unlock();
      ostrum::CheckBudget();
    }
    return;
  }
  free_.wait(lock, [this] { return !held_; });
}

bool Lockout::IsHeld() {
  std::lock_guard lock(mutex_);
  return held_;
}

// ---- The record ---------------------------------------------------------------

GameSandbox::GameSandbox(std::string game, bool enabled, std::uint16_t timer, ostrum::SymbolTableFrame* env)
    : GameName(std::move(game)), Env(env), Enabled(enabled), DeInitializeTimerLengthMillis(timer) {
  // Indexing alone creates the empty entry, so every level from 0 to kLevelCount - 1 has one from
  // the start.
  for (std::int64_t level = 0; level < levels::kLevelCount; ++level) ZonesUsedBySpecifierByEventsByLevel[level];
}

bool GameSandbox::IsEnabled() {
  std::lock_guard lock(Mutex);
  return Enabled;
}
bool GameSandbox::HasHandlersFor(std::string_view event) {
  std::lock_guard lock(Mutex);
  return EventsWithHandlers.find(event) != EventsWithHandlers.end();
}
bool GameSandbox::IsAutoInitExcluded(std::string_view event) {
  std::lock_guard lock(Mutex);
  return EventAutoInitExclusions.find(event) != EventAutoInitExclusions.end();
}
std::vector<std::string> GameSandbox::PostEventsFor(std::string_view event) {
  std::lock_guard lock(Mutex);
  auto found = PostDispatchEventsByEvent.find(event);
  return found == PostDispatchEventsByEvent.end() ? std::vector<std::string>{} : found->second;
}

void GameSandbox::runInitializerCode() {
  {
    // Held only around the flag. The evaluation below may come back to this sandbox's own methods,
    // which take the same mutex.
    std::lock_guard lock(Mutex);
    if (HasRunInitializerCode) return;
  }
  // A missing or failing initializer is not reported: the sandbox then
  // answers the core's messages with errors, which it ignores.
  const std::string path = GetPaths().install_dir + "/game-integration/lib/generic-initializer.lsp";
  (void)ProcessFileBudgeted(path, Env);
  (void)ostrum::ParseAndEvalInEnvironment("(restrict-environment)", Env);
  // The file runs before the environment is restricted, so it can still use what the restriction
  // takes away. The flag is set last, so nobody takes a half-built sandbox for a finished one.
  std::lock_guard lock(Mutex);
  HasRunInitializerCode = true;
}

// Lets one thread run the initializer while the others wait for it to finish. Where both mutexes
// are needed, init_mutex_ is taken before Mutex.
void GameSandbox::EnsureInitialized() {
  std::unique_lock lock(init_mutex_);
  {
    std::lock_guard tables(Mutex);
    if (HasRunInitializerCode) return;
  }
  if (init_running_) {
    // The initializer's own code has asked for this sandbox again. It gets it as it is so far,
    // since waiting here would never end.
    if (init_owner_ == std::this_thread::get_id()) return;
    init_done_.wait(lock, [this] { return !init_running_; });
    return;
  }
  init_running_ = true;
  init_owner_ = std::this_thread::get_id();
  lock.unlock();
  // Clears the running mark and wakes the waiters however the run ends, even by an exception.
  // After a normal run HasRunInitializerCode is already true by then, so no thread can find both
  // marks unset and start a second run.
  struct Done {
    GameSandbox* self;
    ~Done() {
      std::lock_guard lock(self->init_mutex_);
      self->init_running_ = false;
      self->init_owner_ = {};
      self->init_done_.notify_all();
    }
  } done{this};
  runInitializerCode();
}

// ---- The table ------------------------------------------------------------------

GameSandbox* findSandboxForGame(std::string_view game) {
  SandboxTable& t = Table();
  std::shared_lock lock(t.mutex);
  auto found = t.byName.find(game);
  return found == t.byName.end() ? nullptr : found->second.get();
}

GameSandbox* getSandboxForGame(const std::string& game) {
  GameSandbox* sandbox = findSandboxForGame(game);
  if (sandbox == nullptr) {
    // The store is asked before the table is locked: its answers may take a
    // while, and store failures only give the defaults.
    const bool enabled = db::IsGameIntegrationEnabled(game);
    // Keeps the low 16 bits: 70000 would become 4464.
    const auto timer = static_cast<std::uint16_t>(db::DeinitializeTimerLengthForGame(game) & 0xFFFF);
    SandboxTable& t = Table();
    std::unique_lock lock(t.mutex);
    // Looked up again because another thread may have added the game while the store was being
    // asked. Its sandbox is then used and the answers fetched here are dropped.
    auto found = t.byName.find(game);
    if (found != t.byName.end()) {
      sandbox = found->second.get();
    } else {
      ostrum::SymbolTableFrame* env = ostrum::NewSymbolTableFrameBelow(ostrum::Global, game);
      t.envs.push_back(env);
      auto made = std::make_unique<GameSandbox>(game, enabled, timer, env);
      sandbox = made.get();
      t.byEnv[env] = sandbox;
      t.byName.emplace(game, std::move(made));
    }
  }
  // Reached with the table lock released, and also for a sandbox that was found, since the thread
  // that added it may still be running the initializer.
  sandbox->EnsureInitialized();
  return sandbox;
}

ostrum::SymbolTableFrame* getSandboxEnvironmentForGame(const std::string& game) {
  return getSandboxForGame(game)->Env;
}

// Climbs to the frame directly below the global one and looks that up, so a frame nested several
// calls deep still leads to its game. The global frame, a chain that does not end at it, and a
// frame that belongs to no sandbox give null.
GameSandbox* getGameSandboxGivenEnvironment(ostrum::SymbolTableFrame* env) {
  if (env == nullptr) return nullptr;
  while (env->Parent() != nullptr && env->Parent() != ostrum::Global) env = env->Parent();
  if (env->Parent() != ostrum::Global) return nullptr;
  SandboxTable& t = Table();
  std::shared_lock lock(t.mutex);
  auto found = t.byEnv.find(env);
  return found == t.byEnv.end() ? nullptr : found->second;
}

// ---- Messages ---------------------------------------------------------------------

GameSandbox* initializeSandbox(const std::string& game, const std::string& event) {
  GameSandbox* sandbox = getSandboxForGame(game);
  if (!sandbox->IsEnabled()) return sandbox;
  sandbox->LockoutMutex.Wait();
  ostrum::Data* flag = sandbox->IsAutoInitExcluded(event) ? ostrum::LispFalse : ostrum::LispTrue;
  (void)Send(sandbox, Message(R"((send Generic-Initializer initialize: #t ""))",
                              {{3, flag}, {4, ostrum::MakeStringCell(game)}}));
  return sandbox;
}

void ReinitializeActiveGames() {
  for (GameSandbox* sandbox : AllSandboxes()) {
    (void)Send(sandbox, Message("(send Generic-Initializer reinitialize-if-active: game)",
                                {{3, ostrum::Intern(sandbox->GameName)}}));
  }
}

bool IsAnyGameInitialized() {
  for (GameSandbox* sandbox : AllSandboxes()) {
    base::Result<ostrum::Data*> r = Send(sandbox, Message("(uninitialized: Generic-Initializer)", {}));
    // Only a plain #f to "uninitialized:" counts as initialized. An error, as from a sandbox whose
    // initializer failed, or an answer of another type is passed over.
    if (r.ok() && ostrum::TagOf(r.value) == ostrum::BooleanType && !r.value->boolean) return true;
  }
  return false;
}

void DisconnectDevice(std::int64_t deviceId) {
  for (GameSandbox* sandbox : AllSandboxes()) {
    (void)Send(sandbox, Message("(send Generic-Initializer on-all-flashers: remove-device: 1 0)",
                                {{5, ostrum::MakeIntegerCell(deviceId)}}));
  }
}

// Makes the sandbox if the game has none yet, and hands the evaluation's error back to the caller.
base::Error DeinitializeGame(const std::string& game) {
  GameSandbox* sandbox = getSandboxForGame(game);
  return Send(sandbox, Message("(send Generic-Initializer deinitialize:)", {})).error;
}

base::Error ToggleGameIntegrationEnabled(const std::string& game, bool enabled) {
  // The store comes first: if it fails, the sandbox keeps its old setting and the two still agree.
  if (base::Error e = db::SetGameIntegrationEnabled(game, enabled); e.failed()) return e;
  GameSandbox* sandbox = getSandboxForGame(game);
  {
    std::lock_guard lock(sandbox->Mutex);
    sandbox->Enabled = enabled;
  }
  // Sent after Mutex is released, because the message evaluates code in the sandbox. Its error is
  // dropped, so the toggle still succeeds.
  if (!enabled) (void)DeinitializeGame(game);
  return base::Error();
}

}  // namespace game_events
