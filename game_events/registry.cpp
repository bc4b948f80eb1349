// The event registry: for each level, game and event the one handler bound
// there. Bound functions are collected cells, so the tables live in memory
// the collector scans.
#include <array>
#include <map>
#include <optional>
#include <shared_mutex>

#include "base/gc.h"
#include "game_events/game_events.h"
#include "game_events/internal.h"

namespace game_events {
namespace {

// Keeps one table of handlers for each level, keyed by game and then by event, all behind a single
// reader-writer lock. Lookups and the listing take the lock shared, while binding and removal take
// it exclusively. The maps compare with std::less<>, so a lookup by string_view builds no
// temporary string.
template <typename V>
using RootMap = std::map<std::string, V, std::less<>, base::gc::RootAllocator<std::pair<const std::string, V>>>;
using GameEventHandlers = RootMap<GameEventHandler>;
using EventHandlersByGame = RootMap<GameEventHandlers>;

struct EventRegistry {
  std::shared_mutex mutex;
  std::array<EventHandlersByGame, levels::kLevelCount> levels;
};

// Allocated on first use and never deleted, so no destructor runs at process exit while another
// thread may still be looking up a handler.
EventRegistry& Registry() {
  static auto* registry = new EventRegistry();
  return *registry;
}

}  // namespace

ostrum::Data* LookupHandler(std::int64_t level, std::string_view game, std::string_view event) {
  if (!levels::IsValidLevel(level)) return nullptr;
  EventRegistry& r = Registry();
  std::shared_lock lock(r.mutex);
  const EventHandlersByGame& byGame = r.levels[static_cast<std::size_t>(level)];
  auto g = byGame.find(game);
  if (g == byGame.end()) return nullptr;
  auto e = g->second.find(event);
  // A record with an empty Game counts as unbound: a handler put under game "" is found here, yet
  // the answer is null.
  if (e == g->second.end() || e->second.Game.empty()) return nullptr;
  return e->second.Code;
}

void PutHandler(std::int64_t level, const std::string& game, const std::string& event, ostrum::Data* code) {
  EventRegistry& r = Registry();
  std::unique_lock lock(r.mutex);
  // Creates the game's table on first use and replaces an earlier handler of the same event. The
  // level serves directly as the index, so callers must pass a valid one.
  r.levels[static_cast<std::size_t>(level)][game].insert_or_assign(event, GameEventHandler{game, event, code});
}

void RemoveGameSpecificHandler(const std::string& game, const std::string& event) {
  EventRegistry& r = Registry();
  std::unique_lock lock(r.mutex);
  EventHandlersByGame& byGame = r.levels[levels::GameSpecificLevel];
  auto g = byGame.find(game);
  if (g != byGame.end()) g->second.erase(event);
}

void RemoveStoredHandlers(const std::string& game, const std::optional<std::string>& event) {
  EventRegistry& r = Registry();
  std::unique_lock lock(r.mutex);
  for (std::int64_t level : {levels::UserGameSpecificLevel, levels::GameSpecificLevel}) {
    EventHandlersByGame& byGame = r.levels[static_cast<std::size_t>(level)];
    auto g = byGame.find(game);
    if (g == byGame.end()) continue;
    // With an event only that binding goes, at both levels; without one the game's whole table
    // goes.
    if (event) {
      g->second.erase(*event);
    } else {
      byGame.erase(g);
    }
  }
}

// The pairs come out sorted by game, then by event, since both maps are ordered.
std::vector<domains::GameEventPair> GetHaxorBoundGameEventPairs() {
  EventRegistry& r = Registry();
  std::shared_lock lock(r.mutex);
  std::vector<domains::GameEventPair> pairs;
  for (const auto& [game, handlers] : r.levels[levels::Hax0rLevel]) {
    for (const auto& [event, handler] : handlers) pairs.push_back({game, event});
  }
  return pairs;
}

}  // namespace game_events
