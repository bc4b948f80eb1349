/*
 * Builds the device and game listing for the client and stores the handlers a user sends back.
 * Reading starts from the connected devices, lays out a table of events for each device and game,
 * overlays the stored bindings, removes the events bound elsewhere and finally copies the rows
 * into the devices with their templates and nameplates. Storing validates the whole record,
 * replaces the user's bindings and nameplates in one transaction and then reinstalls the handlers
 * it names. Both directions read the same three members of a handler's JSON text to learn its
 * effect and its target device.
 */
#include "models/game_integration_device/game_integration_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "db/game_store.h"
#include "db/statements.h"
#include "game_events/game_events.h"
#include "logger/logger.h"
#include "models/user/user.h"

namespace models::game_integration_device {

namespace {

// The text of a handler that is not set. It is compared character by character, so "{ }" with a
// space counts as a real handler.
constexpr const char* kNoHandler = "{}";

// The members of a handler description that this model reads.
struct EventHandlerDataWithOnlyModeDeviceIdAndType {
  std::string Mode;
  std::int64_t DeviceId = 0;
  std::string DeviceType;
};

// Reads a handler description; not a JSON object (or a member of the wrong
// type) is an error.
base::Result<EventHandlerDataWithOnlyModeDeviceIdAndType> ReadHandlerData(const std::string& text) {
  // The last argument turns parse exceptions off: malformed text yields a discarded value, tested
  // on the next line, instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error(fmt::format("invalid JSON: {:?}", text));
  if (!j.is_object()) return base::Error(fmt::format("not a JSON object: {:?}", text));
  EventHandlerDataWithOnlyModeDeviceIdAndType d;
  try {
    domains::ReadMember(j, "mode", d.Mode);
    domains::ReadMember(j, "device-id", d.DeviceId);
    domains::ReadMember(j, "device-type", d.DeviceType);
  } catch (const std::exception& e) {
    // Turns the exception into an error result, so one bad binding can be skipped by the listing
    // or reported by the store.
    return base::Error(e.what());
  }
  return d;
}

enum class Kind { kIllumination, kVibration, kScreen };

// Illumination is the fallback, so an absent mode, "fancy" or an unrecognised one all land there.
// The "-disabled" forms stay with their kind, which lets a disabled handler take the place of an
// enabled one.
Kind KindOfMode(const std::string& mode) {
  if (mode == "screen" || mode == "screen-disabled") return Kind::kScreen;
  if (mode == "vibrate" || mode == "vibrate-disabled") return Kind::kVibration;
  return Kind::kIllumination;
}

// Returns a reference into the entry, so the caller's writes change the table directly.
domains::HandlerData& DataOfKind(domains::HandlerForEvent& h, Kind kind) {
  switch (kind) {
    case Kind::kScreen:
      return h.ScreenHandler;
    case Kind::kVibration:
      return h.VibrationHandler;
    case Kind::kIllumination:
      break;
  }
  return h.IlluminationHandler;
}

struct GameHeader {
  std::string DisplayName;
  bool Enabled = false;
  std::int64_t GenericIconColorId = 0;
};

// Gives 0 when there is no current user; callers do not see the error.
std::int64_t CurrentUserId() {
  base::Result<models::user::User> user = models::user::Current();
  return user.ok() ? user.value.Id : 0;
}

// Holds the game's lock-out for the life of the object.
class Lockout {
 public:
  explicit Lockout(std::string game) : game_(std::move(game)) { game_events::LockoutGame(game_); }
  ~Lockout() { game_events::UnlockGame(game_); }
  // A copy would unlock the game a second time, and the first unlock would come while the other
  // object still relies on the lock-out.
  Lockout(const Lockout&) = delete;
  Lockout& operator=(const Lockout&) = delete;

 private:
  std::string game_;
};

}  // namespace

bool IsValidEventOrGameName(std::string_view name) {
  // Byte-wise: a byte of a multi-byte character is outside the set, so any
  // non-ASCII name fails as the character class would have it.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

base::Result<std::vector<domains::GameIntegrationDevice>> GameIntegrationDevices() {
  const std::vector<std::int64_t> ids = game_events::GetConnectedGameIntegrationDeviceIds();
  base::Result<std::vector<domains::GameIntegrationDevice>> base =
      db::GetBaseGameIntegrationDeviceInfoByConnectedProductIds(ids);
  if (!base.ok()) return base.error;
  std::vector<domains::GameIntegrationDevice> devices;
  for (domains::GameIntegrationDevice& d : base.value) {
    base::Result<std::vector<std::string>> types = game_events::GetDeviceTypesForProductId(d.ProductId);
    // A device whose types or lighting type cannot be read is left out of the list, rather than
    // failing the whole request.
    if (!types.ok()) continue;
    d.DeviceFileDeviceTypes.insert(d.DeviceFileDeviceTypes.end(), types.value.begin(), types.value.end());
    base::Result<std::string> lighting = game_events::GetMainLightingTypeForProductId(d.ProductId);
    if (!lighting.ok()) continue;
    d.DeviceFileBaseLightingType = lighting.value;
    d.NumberOfLightingZones = game_events::NumberOfLightingZonesForDevice(d.ProductId).value;
    d.NumberOfTactileZones = game_events::NumberOfTactileZonesForDevice(d.ProductId).value;
    d.NumberOfScreenZones = game_events::NumberOfScreenZonesForDevice(d.ProductId).value;
    auto zones = game_events::GetCustomZoneKeyArraysForPerKeyRgbDevice(d.ProductId);
    if (!zones.value.empty()) d.ZoneToCustomZoneKeysLookup = zones.value;
    devices.push_back(std::move(d));
  }

  auto games = db::GetAllUserVisibleRegisteredEvents();
  if (!games.ok()) return games.error;
  auto presets = db::GetAllGameIntegrationPresets();
  if (!presets.ok()) return presets.error;

  // (product id, game) -> event -> entry; sorted maps give the list its
  // order.
  std::map<std::pair<std::int64_t, std::string>, std::map<std::string, domains::HandlerForEvent>> table;
  std::map<std::string, GameHeader> headers;
  for (const domains::GameAndEventsWithDisplayKeys& game : games.value) {
    // The first record of a game supplies its header; later ones with the same name change
    // nothing.
    headers.try_emplace(game.Game, GameHeader{game.GameDisplayName, game.Enabled, game.GenericIconColorId});
    for (const domains::GameIntegrationDevice& d : devices) {
      // Creates the row even if no event of the game passes the checks below, so such a game is
      // still listed, with no events.
      auto& events = table[{d.ProductId, game.Game}];
      for (const domains::EventWithDisplayKey& e : game.Events) {
        // When an event name repeats within a game, the first one is kept.
        if (!IsValidEventOrGameName(e.Event) || events.count(e.Event) != 0) continue;
        domains::HandlerForEvent h;
        h.Event = e.Event;
        h.EventLocalizationKey = e.EventLocalizationKey;
        h.MinValue = e.MinValue;
        h.MaxValue = e.MaxValue;
        h.IconId = e.IconId;
        if (auto p = presets.value.find(e.EventId); p != presets.value.end()) h.Presets = p->second;
        // Only a starting value: a binding that applies to the device can replace it in the next
        // stage.
        if (e.IsFancy == 1) h.IlluminationHandler.Handler = R"({"mode":"fancy"})";
        events.emplace(e.Event, std::move(h));
      }
    }
  }

  auto bindings = db::GetAllHandlersForUserVisibleRegisteredEvents();
  if (!bindings.ok()) return bindings.error;
  // Bindings are applied in the order the query returns them, and a later one can replace an
  // earlier one, so the result depends on that order.
  for (const domains::GameEvent& b : bindings.value) {
    if (!IsValidEventOrGameName(b.Event)) continue;
    base::Result<EventHandlerDataWithOnlyModeDeviceIdAndType> data = ReadHandlerData(b.Data);
    if (!data.ok()) {
      logger::Debug("Error unmarshaling handler to get mode and ID or type.  err: {}, handler data: {}\n",
                    db::FullRepresentation(data.error), b.Data);
      continue;
    }
    for (const domains::GameIntegrationDevice& d : devices) {
      // A binding reaches a device by naming its product id or one of its types. A device-id of 0
      // means that none was given and must not count as a match.
      const bool applies = (data.value.DeviceId != 0 && data.value.DeviceId == d.ProductId) ||
                           d.ContainsDeviceType(data.value.DeviceType);
      if (!applies) continue;
      auto events = table.find({d.ProductId, b.Game});
      // Bindings only fill entries laid out above; one for a game or event outside the table is
      // dropped.
      if (events == table.end()) continue;
      auto entry = events->second.find(b.Event);
      if (entry == events->second.end()) continue;
      domains::HandlerData& h = DataOfKind(entry->second, KindOfMode(data.value.Mode));
      // Within one level the first binding by type stays, but one that names the device still
      // replaces it. With two type bindings and then a device-id binding, all at level "game", the
      // first is set, the second is skipped and the third becomes the handler.
      if (h.LevelForCurrentHandler == b.Level && data.value.DeviceId == 0) continue;
      // The default is taken from the first game-level binding that applies and then stays, while
      // the handler in force goes on to follow later bindings.
      if (b.Level == "game" && h.DefaultHandler == kNoHandler) h.DefaultHandler = b.Data;
      h.Handler = b.Data;
      h.LevelForCurrentHandler = b.Level;
    }
  }

  auto templates = db::GetAllTemplates(ids);
  if (!templates.ok()) return templates.error;
  std::map<std::pair<std::int64_t, std::string>, std::vector<domains::GameIntegrationTemplateDef>> templatesOf;
  for (const domains::GameIntegrationTemplateDef& t : templates.value) {
    templatesOf[{t.ProductId, t.Game}].push_back(t);
  }

  // Runs after the bindings are applied, so nothing puts these events back. The game's row remains
  // even when its last event is erased.
  for (const domains::GameEventPair& pair : game_events::GetHaxorBoundGameEventPairs()) {
    for (const domains::GameIntegrationDevice& d : devices) {
      auto events = table.find({d.ProductId, pair.Game});
      if (events != table.end()) events->second.erase(pair.Event);
    }
  }

  auto nameplates = db::GetAllNameplateData();
  if (!nameplates.ok()) return nameplates.error;

  for (domains::GameIntegrationDevice& d : devices) {
    // Keys sort by product id and then by game, and the empty name sorts before all others, so
    // this finds the device's first row. With rows (1,"A"), (1,"B") and (2,"A"), device 1 starts
    // at the first and stops on reaching the third.
    for (auto it = table.lower_bound({d.ProductId, std::string()});
         it != table.end() && it->first.first == d.ProductId; ++it) {
      const std::string& game = it->first.second;
      // The lookup finds an existing header, because a row is created only after its game's
      // header.
      const GameHeader& header = headers[game];
      domains::HandlersForEventForGame h;
      h.Game = game;
      h.GameDisplayName = header.DisplayName;
      h.Enabled = header.Enabled;
      h.GenericIconColorId = header.GenericIconColorId;
      for (auto& [event, entry] : it->second) h.EventsWithHandlers.push_back(entry);
      if (auto t = templatesOf.find({d.ProductId, game}); t != templatesOf.end()) h.Templates = t->second;
      // Nameplates are nested by product id, then game, then zone; a device or game without any
      // simply gets an empty list.
      if (auto byGame = nameplates.value.find(d.ProductId); byGame != nameplates.value.end()) {
        if (auto zones = byGame->second.find(game); zones != byGame->second.end()) {
          for (const auto& [zone, text] : zones->second) {
            domains::ZoneNameplate n;
            n.ZoneName = zone;
            n.Data = text;
            h.Nameplates.push_back(std::move(n));
          }
        }
      }
      d.Handlers.push_back(std::move(h));
    }
  }
  return devices;
}

base::Error SetUserHandlersForDeviceAndGame(const domains::HandlersForEventForGame& record) {
  base::Result<bool> gameDevice = game_events::IsGameIntegrationDevice(record.ProductId);
  // A failed lookup is answered in the same way as a device that does not take part.
  if (!gameDevice.ok() || !gameDevice.value) {
    return base::Error(
        fmt::format("ProductId {} is not for a device that supports game integration", record.ProductId));
  }
  if (!IsValidEventOrGameName(record.Game)) {
    return base::Error(fmt::format(
        "Game string {} contains disallowed characters.  Allowed are upper-case A-Z, 0-9, hyphen, and underscore.",
        record.Game));
  }
  std::set<std::string> seen;
  for (const domains::HandlerForEvent& e : record.EventsWithHandlers) {
    if (!IsValidEventOrGameName(e.Event)) {
      return base::Error(fmt::format(
          "Event string {} contains disallowed characters.  Allowed are upper-case A-Z, 0-9, hyphen, and underscore.",
          e.Event));
    }
    // The insert reports false for a name already present, which makes two entries for one event
    // an error instead of letting the later one win.
    if (!seen.insert(e.Event).second) {
      return base::Error(fmt::format("Event {} has more than one handler specified in the data sent", e.Event));
    }
    const std::tuple<const domains::HandlerData*, const char*> kinds[] = {
        {&e.IlluminationHandler, "Illumination"}, {&e.VibrationHandler, "Vibration"}, {&e.ScreenHandler, "Screen"}};
    std::vector<EventHandlerDataWithOnlyModeDeviceIdAndType> read;
    for (const auto& [data, name] : kinds) {
      // An unset handler "{}" passes, with all three members left empty. An array such as "[1]" is
      // refused although it is valid JSON, since only objects are accepted.
      base::Result<EventHandlerDataWithOnlyModeDeviceIdAndType> d = ReadHandlerData(data->Handler);
      if (!d.ok()) {
        return base::Error(fmt::format("{} handler data for event {} does not unmarshal as valid json", name, e.Event));
      }
      read.push_back(d.value);
    }
    // All three kinds are checked for a device type before any device id is looked at, so the type
    // error is the one reported when both apply.
    for (const EventHandlerDataWithOnlyModeDeviceIdAndType& d : read) {
      if (!d.DeviceType.empty()) {
        return base::Error(fmt::format(
            "Handler data for event {} uses the device-type specifier.  This should not be used at the user level",
            e.Event));
      }
    }
    for (const EventHandlerDataWithOnlyModeDeviceIdAndType& d : read) {
      // Leaving the device-id out reads as 0 and is accepted; the product id is passed to the
      // insert separately.
      if (d.DeviceId != 0 && d.DeviceId != record.ProductId) {
        return base::Error(fmt::format(
            "Handler data for event {} uses a device-id specifier that does not match the top-level product id",
            e.Event));
      }
    }
  }

  const std::int64_t userId = CurrentUserId();
  // Held until the function returns, by whichever path, so it covers the transaction, the
  // reinstalling and the deinitialising.
  Lockout lockout(record.Game);
  // One transaction: a failure part way leaves the user's old handlers and
  // nameplates in force.
  base::Error stored = db::InTransaction(
      [&]() -> base::Error {
        // The removal is given the game, user and product but not the record's events, so the
        // record acts as a full replacement. It has to come before the inserts, or it would take
        // the new rows away too.
        if (base::Error e = db::RemoveUserLevelHandlersForUserVisibleEventsForGameAndProductId(record.Game, userId,
                                                                                             record.ProductId);
            e.failed()) {
          return e;
        }
        for (const domains::HandlerForEvent& e : record.EventsWithHandlers) {
          for (const domains::HandlerData* data : {&e.IlluminationHandler, &e.VibrationHandler, &e.ScreenHandler}) {
            // An unset kind stores no row. As the old rows are already gone, sending "{}" is how a
            // user's own handler is dropped.
            if (data->Handler == kNoHandler) continue;
            base::Result<db::InsertedBinding> inserted = db::InsertEventBindingForGameAndEvent(
                game_events::levels::UserGameSpecificLevel, record.Game, e.Event, data->Handler, userId, e.MinValue,
                e.MaxValue, record.ProductId);
            if (!inserted.ok()) return inserted.error;
          }
        }
        (void)db::RemoveNameplateDataForDeviceGame(record.ProductId, record.Game);
        for (const domains::ZoneNameplate& n : record.Nameplates) {
          base::Result<std::int64_t> id = db::InsertNameplateData(record.ProductId, record.Game, n.ZoneName, n.Data);
          if (!id.ok()) return id.error;
        }
        return {};
      },
      db::TransactionKind::kImmediate);
  // Past this point the new rows are committed; an error from the installing below is returned but
  // does not undo them.
  if (stored.failed()) return stored;
  for (const domains::HandlerForEvent& e : record.EventsWithHandlers) {
    // The install rebuilds both stored levels: what the old bindings
    // installed must not outlive them.
    game_events::RemoveStoredHandlers(record.Game, e.Event);
    if (base::Error err = game_events::CreateAndInstallHandler(record.Game, e.Event); err.failed()) return err;
  }
  // A record without events still had its removals and nameplates stored, but nothing was
  // installed, so the game is left as it is.
  if (!record.EventsWithHandlers.empty()) return game_events::DeinitializeGame(record.Game);
  return {};
}

}  // namespace models::game_integration_device
