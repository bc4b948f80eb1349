// The game store: games, the events they registered, handler bindings of
// events, and the front end's reads (game-integration devices, visible
// games and events, handlers, templates, presets, nameplates).
//
// Operations that write several statements run in one transaction; called
// inside the caller's InTransaction they join it, so an endpoint can
// replace a game's bindings atomically. Registration runs under the write
// lock (an immediate transaction) over unique indexes on the game name and
// on (game, event): two tasks registering one name get one row and one id,
// and two registrations cannot pass the event limit together.
#ifndef ZEL_DB_GAME_STORE_H_
#define ZEL_DB_GAME_STORE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/game_integration.h"
#include "utils/pair.h"

namespace db {

inline constexpr int kMaxRegisteredEventsPerGame = 100;
inline constexpr std::int64_t kDefaultDeinitializeTimerLength = 15000;

// "user" for level 1, "game" for level 2, "undefined" for every other.
std::string getLevelParamByLevel(std::int64_t level);

// An error written the way the debug lines show it in full.
std::string FullRepresentation(const base::Error& err);

struct Registration {
  std::string uid;
  bool wasNew = false;
};

struct RegisteredAndReserved {
  bool isRegistered = false;
  bool isReserved = false;
};

// ---- Games ------------------------------------------------------------------

base::Result<Registration> RegisterGame(const std::string& game, const std::string& gameDisplayName);
// A failed count answers registered and reserved, with the error.
base::Result<RegisteredAndReserved> IsRegisteredAndReservedGame(const std::string& game);
// Registers the game; true when its flag cannot be read.
bool IsGameIntegrationEnabled(const std::string& gameName);
base::Error SetGameIntegrationEnabled(const std::string& gameName, bool enabled);
base::Error UpdateGameMetadata(const std::string& gameName, const std::string& gameDisplayName,
                               std::int64_t iconColorId, std::int64_t deinitializeTimerLength);
// 15000 when the timer cannot be read; registers nothing.
std::int64_t DeinitializeTimerLengthForGame(const std::string& gameName);
// A non-reserved game with its non-reserved events and their bindings.
base::Error RemoveGameWithEventsAndBindings(const std::string& gameName);

// ---- Events -----------------------------------------------------------------

base::Result<Registration> RegisterEvent(const std::string& game, const std::string& event, std::int64_t minValue,
                                         std::int64_t maxValue);
base::Result<RegisteredAndReserved> IsRegisteredAndReservedEvent(const std::string& game, const std::string& event);
base::Error SetIconIdForRegisteredEvent(const std::string& game, const std::string& event, std::int64_t iconId);
base::Error RemoveEventAndBindings(const std::string& gameName, const std::string& eventName);

// ---- Bindings ---------------------------------------------------------------

struct InsertedBinding {
  std::int64_t lastId = 0;
  bool wasNew = false;
};
base::Result<InsertedBinding> InsertEventBindingForGameAndEvent(std::int64_t level, const std::string& game,
                                                                const std::string& event, const std::string& json,
                                                                std::int64_t userId, std::int64_t minValue,
                                                                std::int64_t maxValue, std::int64_t productId);
base::Error ClearEventBindingsForGameAndEvent(std::int64_t level, const std::string& game, const std::string& event,
                                             std::int64_t userId);
base::Result<std::vector<std::string>> QueryEventData(std::int64_t level, const std::string& game,
                                                      const std::string& event, std::int64_t userId);
base::Result<std::vector<utils::Pair<std::string, std::string>>> GetAllGameEventPairs();

// ---- Front-end reads ---------------------------------------------------------

// The product ids are bound parameters; no ids read nothing.
base::Result<std::vector<domains::GameIntegrationDevice>> GetBaseGameIntegrationDeviceInfoByConnectedProductIds(
    const std::vector<std::int64_t>& productIds);
base::Result<std::vector<domains::GameAndEventsWithDisplayKeys>> GetAllUserVisibleRegisteredEvents();
base::Result<std::vector<domains::GameEvent>> GetAllHandlersForUserVisibleRegisteredEvents();
base::Error RemoveUserLevelHandlersForUserVisibleEventsForGameAndProductId(const std::string& gameName,
                                                                         std::int64_t userId,
                                                                         std::int64_t productId);
// The templates each listed product's rows name.
base::Result<std::vector<domains::GameIntegrationTemplateDef>> GetAllTemplates(
    const std::vector<std::int64_t>& productIds);
base::Result<std::map<std::string, std::vector<domains::GameIntegrationPreset>>> GetAllGameIntegrationPresets();

struct Nameplate {
  std::string data;
  bool exists = false;
};
// One statement reads up to two rows, so the answer cannot mix two states.
base::Result<Nameplate> GetNameplateDataForDeviceGameZone(std::int64_t devicePid, const std::string& gameName,
                                                          const std::string& zoneName);
using NameplateMap = std::map<std::int64_t, std::map<std::string, std::map<std::string, std::string>>>;
base::Result<NameplateMap> GetAllNameplateData();
base::Error RemoveNameplateDataForDeviceGame(std::int64_t devicePid, const std::string& gameName);
base::Result<std::int64_t> InsertNameplateData(std::int64_t devicePid, const std::string& gameName,
                                               const std::string& zoneName, const std::string& data);

// ---- Row readers ----------------------------------------------------------------

base::Result<domains::GameIntegrationDevice> transformToGameIntegrationDevice(const Row& row);
base::Result<domains::GameAndEventsWithDisplayKeys> transformToGameAndEventsWithDisplayKeysBase(const Row& row);
base::Result<domains::EventWithDisplayKey> transformToEventWithDisplayKeyIncludingGame(const Row& row);
base::Result<domains::GameEvent> transformToGameEvent(const Row& row);
base::Result<domains::GameIntegrationTemplateDef> transformToGameIntegrationTemplateDef(const Row& row);
base::Result<domains::ZoneNameplate> transformToZoneNameplate(const Row& row);

}  // namespace db

#endif  // ZEL_DB_GAME_STORE_H_
