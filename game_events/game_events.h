// The game-event engine: the process-wide event registry of handlers by
// level, game and event; one restricted Lisp sandbox per game; the dispatch
// of an event to the handlers of its game over the connected
// game-integration devices; binding handler code, the per-game lock-out and
// developer binding files; the game layer's Lisp built-ins; and the device
// capability queries.
//
// Locks, in the order they may be taken:
//  - the dispatch lock (one, process-wide): held by a top-level dispatch
//    while it walks the levels; the only lock held while handler code runs;
//  - the sandbox table's and the registry's reader-writer locks, and each
//    sandbox's own mutex over its tables: held only around table access,
//    never while Lisp runs.
// A sandbox's lock-out and its initialisation wait on condition variables,
// never while holding any of the above.
#ifndef ZEL_GAME_EVENTS_GAME_EVENTS_H_
#define ZEL_GAME_EVENTS_GAME_EVENTS_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "domains/game_integration.h"
#include "game_events/levels/levels.h"
#include "ostrum/data.h"
#include "ostrum/environment.h"

namespace game_events {

// ---- Set-up -------------------------------------------------------------------

struct Paths {
  std::string install_dir;      // holds game-integration/lib/generic-initializer.lsp
  std::string hax0r_bindings;   // the developer binding folder
};
// Replaces the folders (tests; the module's start-up takes them from the
// configuration).
void SetPaths(Paths paths);
Paths GetPaths();

// The module's start-up: the sandbox table and registry exist from the
// start; this registers the Lisp built-ins and connects the device runtime's
// calls into the game layer.
void InitializeModule();
void InitEventBuiltins();

// ---- Event registry ----------------------------------------------------------

struct GameEventHandler {
  std::string Game;
  std::string Event;
  ostrum::Data* Code = nullptr;  // a Function cell
};

// The handler bound at (level, game, event), or null.
ostrum::Data* LookupHandler(std::int64_t level, std::string_view game, std::string_view event);
// Removes the level-2 entry of (game, event), if any.
void RemoveGameSpecificHandler(const std::string& game, const std::string& event);
// Removes what the store's bindings installed for the event (every event of
// the game when none is named): the level-1 and level-2 entries. Handlers
// bound by code at other levels stay.
void RemoveStoredHandlers(const std::string& game, const std::optional<std::string>& event);

// ---- Sandboxes ----------------------------------------------------------------

// A game's lock-out. It knows its owner: the owner's own waits and re-locks
// return at once, so an install that dispatches cannot deadlock itself; an
// unlock by anyone else is ignored.
class Lockout {
 public:
  void Lock();
  void Unlock();
  void Wait();
  bool IsHeld();

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
  std::thread::id owner_;
};

class GameSandbox {
 public:
  GameSandbox(std::string game, bool enabled, std::uint16_t timer, ostrum::SymbolTableFrame* env);

  const std::string GameName;
  ostrum::SymbolTableFrame* const Env;  // kept alive by the sandbox table
  Lockout LockoutMutex;

  // The tables below are read and changed only under Mutex.
  std::mutex Mutex;
  bool Enabled;
  bool HasRunInitializerCode = false;
  std::set<std::string, std::less<>> EventAutoInitExclusions;
  std::set<std::string, std::less<>> EventsWithHandlers;
  std::map<std::string, std::vector<std::int64_t>, std::less<>> CustomZones;
  // level -> event -> device specifier -> zone names
  std::map<std::int64_t, std::map<std::string, std::map<std::string, std::vector<std::string>>>>
      ZonesUsedBySpecifierByEventsByLevel;
  std::uint16_t DeInitializeTimerLengthMillis;
  std::map<std::string, std::vector<std::string>, std::less<>> PostDispatchEventsByEvent;
  bool ReinitializeAllowed = true;

  // Locked reads and writes of the tables.
  bool IsEnabled();
  bool HasHandlersFor(std::string_view event);
  bool IsAutoInitExcluded(std::string_view event);
  std::vector<std::string> PostEventsFor(std::string_view event);

  // Loads the generic initializer and restricts the environment, once.
  void runInitializerCode();

 private:
  friend GameSandbox* getSandboxForGame(const std::string& game);
  // Waits until the initializer has run (the task running it returns at
  // once, so code that the initializer runs can name its own game).
  void EnsureInitialized();
  std::mutex init_mutex_;
  std::condition_variable init_done_;
  bool init_running_ = false;
  std::thread::id init_owner_;
};

GameSandbox* getSandboxForGame(const std::string& game);
// The sandbox when it exists already, else null (creates nothing).
GameSandbox* findSandboxForGame(std::string_view game);
ostrum::SymbolTableFrame* getSandboxEnvironmentForGame(const std::string& game);
GameSandbox* getGameSandboxGivenEnvironment(ostrum::SymbolTableFrame* env);
GameSandbox* initializeSandbox(const std::string& game, const std::string& event);

void ReinitializeActiveGames();
bool IsAnyGameInitialized();
void DisconnectDevice(std::int64_t deviceId);
base::Error DeinitializeGame(const std::string& game);
base::Error ToggleGameIntegrationEnabled(const std::string& game, bool enabled);

// ---- Dispatch --------------------------------------------------------------------

// Failures are logged, never returned.
void Dispatch(const std::string& game, const std::string& event, ostrum::Data* data, bool isTopLevel);

// The nesting limit of `handle-event`: dispatches in progress on one task.
inline constexpr std::size_t kMaxDispatchDepth = 16;
// Post events wait in one queue for one worker; a full queue drops.
inline constexpr std::size_t kPostEventQueueSize = 1024;

// For the built-ins: the device ids still on offer in the calling task's
// innermost dispatch (empty outside one), and a claim of the running
// handler (ignored outside one).
std::vector<std::int64_t> UnhandledDeviceIds();
void HandleDeviceId(std::int64_t id);
// Whether the calling task runs a dispatch, and how many are nested.
std::size_t DispatchDepthOfThisTask();

// Blocks until the post-event queue is empty and its worker idle (tests).
void WaitForPostEvents();

// ---- Binding, lock-out and developer files ----------------------------------

base::Error Bind(std::int64_t level, const std::string& game, const std::string& event, const std::string& code,
                 const std::string& postEvent);
void LockoutGame(const std::string& game);
void UnlockGame(const std::string& game);
void WaitForGameLockout(const std::string& game);

// Whether the calling task is loading a developer binding file.
bool Hax0rMode();
void loadHax0rBindings();
base::Error loadHax0rBindingsFile(const std::string& path, bool hasInfo, const base::Error& walkError);
std::vector<domains::GameEventPair> GetHaxorBoundGameEventPairs();
base::Error CreateAndInstallHandler(const std::string& game, const std::string& event);

// The shared step of the handler forms.
base::Result<ostrum::Data*> createHandler(std::int64_t level, const std::string& game, const std::string& event,
                                          const std::string& code, const std::string& postEvent);

// ---- Device capability queries ----------------------------------------------------

base::Result<std::vector<std::string>> GetDeviceTypesForProductId(std::int64_t pid);
base::Result<std::string> GetMainLightingTypeForProductId(std::int64_t pid);
base::Result<bool> IsGameIntegrationDevice(std::int64_t pid);
std::vector<std::int64_t> GetConnectedGameIntegrationDeviceIds();
base::Result<std::int64_t> NumberOfLightingZonesForDevice(std::int64_t pid);
base::Result<std::int64_t> NumberOfTactileZonesForDevice(std::int64_t pid);
base::Result<std::int64_t> NumberOfScreenZonesForDevice(std::int64_t pid);
bool isRgbPerZoneDevice(std::int64_t pid);
std::vector<std::int64_t> getConnectedGameIntegrationRgbPerZoneDeviceIds();
base::Result<std::map<std::string, std::vector<std::int64_t>>> GetCustomZoneKeyArraysForPerKeyRgbDevice(
    std::int64_t pid);
bool doesSpecifierIncludeAnyPerKeyRgbDevices(const std::string& specifier);

}  // namespace game_events

#endif  // ZEL_GAME_EVENTS_GAME_EVENTS_H_
