// Records of the game-event interface: game events and stored handler
// bindings, the devices that take part in game events, games with their
// events for the front end, handler templates and presets, and device
// nameplates. Fields marked "never serialised" carry data between the
// store and the models only.
#ifndef ZEL_DOMAINS_GAME_INTEGRATION_H_
#define ZEL_DOMAINS_GAME_INTEGRATION_H_

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domains/json_list.h"

namespace domains {

// A JSON text written as the value it holds; the empty text as null.
template <typename Json>
Json RawJson(const std::string& text) {
  // Without this test the empty text would fail to parse and come back as the JSON string ""
  // instead of null.
  if (text.empty()) return Json(nullptr);
  // The last argument turns parse exceptions off, so malformed text gives a discarded value that
  // the next line can test.
  Json parsed = Json::parse(text, nullptr, false);
  // Text that is not JSON is kept as a string: 12 becomes a number, {"a":1} an object, and abc the
  // string "abc".
  return parsed.is_discarded() ? Json(text) : parsed;
}

// A game event as a game posts it, or a stored handler binding.
struct GameEvent {
  std::string Level;
  std::string Game;
  std::string Event;
  // Filled from the key "Data", which differs from the "data" behind DataJson only in case. The
  // two are separate members and either can be set without the other.
  std::string Data;
  std::string DataJson;  // the posted "data" value as JSON text; empty: null

  friend bool operator==(const GameEvent&, const GameEvent&) = default;
};

// Reads a member when the body has it (null reads as absent); a member of
// another type throws, as every decoder of the front end expects.
template <typename Json, typename T>
void ReadMember(const Json& j, const char* key, T& out) {
  // A body that is not an object leaves out as it was, so the record keeps its default. For the
  // same reason decoders should be given a fresh record: a reused one keeps old values for keys
  // the new body lacks.
  if (!j.is_object()) return;
  auto it = j.find(key);
  // get_to picks the conversion by the type of out, so this one helper also reads nested records
  // and vectors of them through their own from_json.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Reads any JSON value of the member as its compact text; absent: empty.
template <typename Json>
void ReadRawMember(const Json& j, const char* key, std::string& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  // A posted null is stored as the text null, not as the empty text, yet RawJson writes both as
  // null. A posted string keeps its quotes in the dump, so it parses back to the same string.
  if (it != j.end()) out = it->dump();
}

template <typename Json>
void from_json(const Json& j, GameEvent& e) {
  ReadMember(j, "level", e.Level);
  ReadMember(j, "game", e.Game);
  ReadMember(j, "event", e.Event);
  // Key lookup is case-sensitive. A body {"data":{"value":5}} leaves Data empty and sets DataJson
  // to {"value":5}; "Data" has to be a string, while "data" may be any JSON value.
  ReadMember(j, "Data", e.Data);
  ReadRawMember(j, "data", e.DataJson);
}

template <typename Json>
void to_json(Json& j, const GameEvent& e) {
  j = Json::object();
  j["level"] = e.Level;
  j["game"] = e.Game;
  j["event"] = e.Event;
  j["Data"] = e.Data;
  // Parses the stored text again, undoing ReadRawMember, so the reader gets a nested value and not
  // a quoted string.
  j["data"] = RawJson<Json>(e.DataJson);
}

// A game event named by its game and event.
struct GameEventPair {
  std::string Game;
  std::string Event;

  friend bool operator==(const GameEventPair&, const GameEventPair&) = default;
  // Compares the members in declaration order, Game first and then Event, so pairs of one game
  // sort next to each other: (a, z) comes before (b, a). Swapping the two members would change
  // that order.
  friend auto operator<=>(const GameEventPair&, const GameEventPair&) = default;
};

template <typename Json>
void to_json(Json& j, const GameEventPair& p) {
  j = Json::object();
  j["game"] = p.Game;
  j["event"] = p.Event;
}

template <typename Json>
void from_json(const Json& j, GameEventPair& p) {
  ReadMember(j, "game", p.Game);
  ReadMember(j, "event", p.Event);
}

// A game named alone (heartbeat, removal).
struct Game {
  std::string Name;

  friend bool operator==(const Game&, const Game&) = default;
};

template <typename Json>
void to_json(Json& j, const Game& g) {
  j = Json::object();
  // The name goes out as "game", the key the event records also use, so from_json below has to
  // read the same key.
  j["game"] = g.Name;
}

template <typename Json>
void from_json(const Json& j, Game& g) {
  ReadMember(j, "game", g.Name);
}

// An event's registration with its display metadata.
struct GameEventPairWithEventMetadata {
  std::string Game;
  std::string Event;
  std::int64_t IconId = 0;
  std::int64_t MinValue = 0;
  std::int64_t MaxValue = 0;

  friend bool operator==(const GameEventPairWithEventMetadata&, const GameEventPairWithEventMetadata&) = default;
};

template <typename Json>
void to_json(Json& j, const GameEventPairWithEventMetadata& r) {
  j = Json::object();
  j["game"] = r.Game;
  j["event"] = r.Event;
  j["icon_id"] = r.IconId;
  j["min_value"] = r.MinValue;
  j["max_value"] = r.MaxValue;
}

template <typename Json>
void from_json(const Json& j, GameEventPairWithEventMetadata& r) {
  ReadMember(j, "game", r.Game);
  ReadMember(j, "event", r.Event);
  ReadMember(j, "icon_id", r.IconId);
  // A missing bound stays 0, so a body with neither bound decodes as the range 0 to 0.
  ReadMember(j, "min_value", r.MinValue);
  ReadMember(j, "max_value", r.MaxValue);
}

// A binding request: the handler descriptions as sent ("handlers", each
// kept as its JSON text) and their text forms ("HandlerDatas").
struct GameEventWithMultipleHandlers {
  std::string Game;
  std::string Event;
  std::int64_t IconId = 0;
  std::int64_t MinValue = 0;
  std::int64_t MaxValue = 0;
  std::vector<std::string> HandlerDatas;
  std::vector<std::string> Handlers;  // JSON texts

  friend bool operator==(const GameEventWithMultipleHandlers&, const GameEventWithMultipleHandlers&) = default;
};

template <typename Json>
void to_json(Json& j, const GameEventWithMultipleHandlers& r) {
  j = Json::object();
  j["game"] = r.Game;
  j["event"] = r.Event;
  j["icon_id"] = r.IconId;
  j["min_value"] = r.MinValue;
  j["max_value"] = r.MaxValue;
  j["HandlerDatas"] = ListJson<Json>(r.HandlerDatas);
  // Starts as an array so that a request without handlers is written as [] and not null. Each text
  // is parsed back, which nests the handler descriptions as values beside the plain strings of
  // "HandlerDatas".
  Json handlers = Json::array();
  for (const std::string& h : r.Handlers) handlers.push_back(Json::parse(h, nullptr, false));
  j["handlers"] = std::move(handlers);
}

template <typename Json>
void from_json(const Json& j, GameEventWithMultipleHandlers& r) {
  ReadMember(j, "game", r.Game);
  ReadMember(j, "event", r.Event);
  ReadMember(j, "icon_id", r.IconId);
  ReadMember(j, "min_value", r.MinValue);
  ReadMember(j, "max_value", r.MaxValue);
  ReadMember(j, "HandlerDatas", r.HandlerDatas);
  // ReadMember makes this test for itself, but the lookup below is done directly and needs its
  // own.
  if (!j.is_object()) return;
  auto it = j.find("handlers");
  if (it == j.end() || it->is_null()) return;
  // The converted vector is dropped; the call is there for its exception. Without it the loop
  // would accept other shapes: iterating an object visits its member values, so {"a":{}} would
  // pass as a list of one handler.
  if (!it->is_array()) it->template get<std::vector<Json>>();  // throws the decoder's type error
  // Texts are appended, not replaced, so r should start with an empty Handlers list. dump keeps
  // each description whole, whatever its members are.
  for (const Json& h : *it) r.Handlers.push_back(h.dump());
}

// Settings that belong to a game as a whole; those of a single event are in
// GameEventPairWithEventMetadata.
struct GameMetadata {
  std::string Game;
  std::string GameDisplayName;
  std::int64_t IconColorId = 0;
  std::int64_t DeinitializeTimerLengthMs = 0;

  friend bool operator==(const GameMetadata&, const GameMetadata&) = default;
};

template <typename Json>
void to_json(Json& j, const GameMetadata& r) {
  j = Json::object();
  j["game"] = r.Game;
  j["game_display_name"] = r.GameDisplayName;
  j["icon_color_id"] = r.IconColorId;
  j["deinitialize_timer_length_ms"] = r.DeinitializeTimerLengthMs;
}

template <typename Json>
void from_json(const Json& j, GameMetadata& r) {
  ReadMember(j, "game", r.Game);
  ReadMember(j, "game_display_name", r.GameDisplayName);
  ReadMember(j, "icon_color_id", r.IconColorId);
  ReadMember(j, "deinitialize_timer_length_ms", r.DeinitializeTimerLengthMs);
}

struct GameIntegrationToggle {
  std::string Game;
  // A body that names only the game decodes as disabled, because a missing "enabled" leaves this
  // default.
  bool Enabled = false;

  friend bool operator==(const GameIntegrationToggle&, const GameIntegrationToggle&) = default;
};

template <typename Json>
void to_json(Json& j, const GameIntegrationToggle& r) {
  j = Json::object();
  j["game"] = r.Game;
  j["enabled"] = r.Enabled;
}

template <typename Json>
void from_json(const Json& j, GameIntegrationToggle& r) {
  ReadMember(j, "game", r.Game);
  // Only a JSON true or false is accepted; a number or a string such as "true" throws.
  ReadMember(j, "enabled", r.Enabled);
}

struct GameIntegrationPreset {
  std::string Preset;

  friend bool operator==(const GameIntegrationPreset&, const GameIntegrationPreset&) = default;
};

template <typename Json>
void to_json(Json& j, const GameIntegrationPreset& p) {
  j = Json::object();
  j["preset"] = p.Preset;
}

struct GameIntegrationBareboneEvent {
  std::string Event;
  std::string Handler;  // a JSON object text

  friend bool operator==(const GameIntegrationBareboneEvent&, const GameIntegrationBareboneEvent&) = default;
};

template <typename Json>
void to_json(Json& j, const GameIntegrationBareboneEvent& e) {
  j = Json::object();
  j["event"] = e.Event;
  Json handler = RawJson<Json>(e.Handler);
  // RawJson can return null for empty text, a string for malformed text, or an array. All of these
  // become {}, so the reader of "handler" can rely on getting an object.
  j["handler"] = handler.is_object() ? handler : Json::object();
}

struct GameIntegrationTemplateDef {
  std::string Game;             // never serialised
  std::int64_t ProductId = 0;   // never serialised
  std::string Label;
  // Each entry pairs an event with its handler and is written through the to_json of
  // GameIntegrationBareboneEvent.
  std::vector<GameIntegrationBareboneEvent> Settings;

  friend bool operator==(const GameIntegrationTemplateDef&, const GameIntegrationTemplateDef&) = default;
};

template <typename Json>
void to_json(Json& j, const GameIntegrationTemplateDef& t) {
  j = Json::object();
  j["label"] = t.Label;
  j["settings"] = ListJson<Json>(t.Settings);
}

struct ZoneNameplate {
  std::string ZoneName;
  std::string Data;
  std::int64_t ProductId = 0;  // never serialised
  std::string Game;            // never serialised

  friend bool operator==(const ZoneNameplate&, const ZoneNameplate&) = default;
};

template <typename Json>
void to_json(Json& j, const ZoneNameplate& n) {
  j = Json::object();
  j["zone_name"] = n.ZoneName;
  // Data is written as a plain string and is not parsed, unlike the "data" of GameEvent.
  j["data"] = n.Data;
}

// ProductId and Game are not touched here and stay 0 and empty in a fresh record. In a
// HandlersForEventForGame body both stand one level up, beside the list of nameplates.
template <typename Json>
void from_json(const Json& j, ZoneNameplate& n) {
  ReadMember(j, "zone_name", n.ZoneName);
  ReadMember(j, "data", n.Data);
}

struct EventWithDisplayKey {
  std::string Game;     // never serialised
  std::string EventId;  // never serialised
  std::string Event;
  std::string EventLocalizationKey;
  std::int64_t IconId = 0;
  std::int64_t MinValue = 0;
  std::int64_t MaxValue = 0;
  // Written as a number, not as a JSON boolean.
  std::int64_t IsFancy = 0;

  friend bool operator==(const EventWithDisplayKey&, const EventWithDisplayKey&) = default;
};

template <typename Json>
void to_json(Json& j, const EventWithDisplayKey& e) {
  j = Json::object();
  j["event"] = e.Event;
  j["event_display_localization_key"] = e.EventLocalizationKey;
  j["icon_id"] = e.IconId;
  j["min_value"] = e.MinValue;
  j["max_value"] = e.MaxValue;
  j["is_fancy"] = e.IsFancy;
}

struct GameAndEventsWithDisplayKeys {
  std::string Game;
  std::string GameDisplayName;
  bool Enabled = false;
  std::int64_t GenericIconColorId = 0;
  std::vector<EventWithDisplayKey> Events;

  friend bool operator==(const GameAndEventsWithDisplayKeys&, const GameAndEventsWithDisplayKeys&) = default;
};

template <typename Json>
void to_json(Json& j, const GameAndEventsWithDisplayKeys& g) {
  j = Json::object();
  j["game"] = g.Game;
  j["game_display_name"] = g.GameDisplayName;
  // The flag is "game_enabled" here but "enabled" in GameIntegrationToggle, so the two bodies are
  // not interchangeable.
  j["game_enabled"] = g.Enabled;
  j["generic_icon_color_id"] = g.GenericIconColorId;
  j["events"] = ListJson<Json>(g.Events);
}

// The handler in force for one kind of effect, and the default one.
struct HandlerData {
  std::string LevelForCurrentHandler = "none";  // never serialised
  // The default is the text of an empty object, so a handler that was never set still parses as
  // JSON.
  std::string Handler = "{}";
  std::string DefaultHandler = "{}";

  // The comparison includes LevelForCurrentHandler, so two records with identical JSON can still
  // be unequal.
  friend bool operator==(const HandlerData&, const HandlerData&) = default;
};

template <typename Json>
void to_json(Json& j, const HandlerData& h) {
  j = Json::object();
  // The handler goes out as a string holding JSON text, so the reader has to parse it once more.
  // GameIntegrationBareboneEvent, by contrast, nests its handler as an object.
  j["handler"] = h.Handler;
  j["default_handler"] = h.DefaultHandler;
}

template <typename Json>
void from_json(const Json& j, HandlerData& h) {
  // A missing or null member keeps "{}", but an empty string in the body replaces it with the
  // empty text.
  ReadMember(j, "handler", h.Handler);
  ReadMember(j, "default_handler", h.DefaultHandler);
}

struct HandlerForEvent {
  std::string Event;
  std::string EventLocalizationKey;
  std::int64_t MinValue = 0;
  std::int64_t MaxValue = 0;
  HandlerData IlluminationHandler;
  HandlerData VibrationHandler;
  HandlerData ScreenHandler;
  std::int64_t IconId = 0;
  std::vector<GameIntegrationPreset> Presets;

  friend bool operator==(const HandlerForEvent&, const HandlerForEvent&) = default;
};

template <typename Json>
void to_json(Json& j, const HandlerForEvent& h) {
  j = Json::object();
  j["event"] = h.Event;
  j["event_display_localization_key"] = h.EventLocalizationKey;
  j["min_value"] = h.MinValue;
  j["max_value"] = h.MaxValue;
  // The conversion runs the to_json of HandlerData, giving a nested object with both handler
  // texts. The level is lost on the way, so a record read back has "none" again.
  j["illumination_handler"] = Json(h.IlluminationHandler);
  j["vibration_handler"] = Json(h.VibrationHandler);
  j["screen_handler"] = Json(h.ScreenHandler);
  j["icon_id"] = h.IconId;
  j["presets"] = ListJson<Json>(h.Presets);
}

// Presets are written but not read: a "presets" member in the body is ignored, and the list of a
// fresh record stays empty.
template <typename Json>
void from_json(const Json& j, HandlerForEvent& h) {
  ReadMember(j, "event", h.Event);
  ReadMember(j, "event_display_localization_key", h.EventLocalizationKey);
  ReadMember(j, "min_value", h.MinValue);
  ReadMember(j, "max_value", h.MaxValue);
  // A partial object is enough: {"handler":"x"} sets that text and leaves DefaultHandler at "{}".
  ReadMember(j, "illumination_handler", h.IlluminationHandler);
  ReadMember(j, "vibration_handler", h.VibrationHandler);
  ReadMember(j, "screen_handler", h.ScreenHandler);
  ReadMember(j, "icon_id", h.IconId);
}

struct HandlersForEventForGame {
  std::string Game;
  std::string GameDisplayName;
  bool Enabled = false;
  std::int64_t GenericIconColorId = 0;
  std::int64_t ProductId = 0;
  std::vector<HandlerForEvent> EventsWithHandlers;
  std::vector<GameIntegrationTemplateDef> Templates;
  std::vector<ZoneNameplate> Nameplates;

  friend bool operator==(const HandlersForEventForGame&, const HandlersForEventForGame&) = default;
};

template <typename Json>
void to_json(Json& j, const HandlersForEventForGame& h) {
  j = Json::object();
  j["game"] = h.Game;
  j["game_display_name"] = h.GameDisplayName;
  j["game_enabled"] = h.Enabled;
  // This key has the prefix "game_", while GameAndEventsWithDisplayKeys writes its color as
  // "generic_icon_color_id".
  j["game_generic_icon_color_id"] = h.GenericIconColorId;
  j["product_id"] = h.ProductId;
  j["events"] = ListJson<Json>(h.EventsWithHandlers);
  j["templates"] = ListJson<Json>(h.Templates);
  j["nameplates"] = ListJson<Json>(h.Nameplates);
}

// The user-handlers body: templates are the service's own and not read.
template <typename Json>
void from_json(const Json& j, HandlersForEventForGame& h) {
  ReadMember(j, "game", h.Game);
  ReadMember(j, "game_display_name", h.GameDisplayName);
  ReadMember(j, "game_enabled", h.Enabled);
  ReadMember(j, "game_generic_icon_color_id", h.GenericIconColorId);
  ReadMember(j, "product_id", h.ProductId);
  // The array replaces the whole list, and each element is decoded into a new HandlerForEvent, so
  // members it lacks get defaults and not values from an earlier event.
  ReadMember(j, "events", h.EventsWithHandlers);
  ReadMember(j, "nameplates", h.Nameplates);
}

// A connected device that takes part in game events.
struct GameIntegrationDevice {
  std::int64_t Id = 0;
  std::int64_t ProductId = 0;
  std::string Name;
  std::string FullName;
  // Since it is left out of the JSON, code that needs this flag has to test it on the record
  // itself.
  bool Invalid = false;  // never serialised
  std::int64_t DeviceType = 0;
  std::vector<std::string> DeviceFileDeviceTypes;
  std::string DeviceFileBaseLightingType;
  std::int64_t NumberOfLightingZones = 0;
  std::int64_t NumberOfTactileZones = 0;
  std::int64_t NumberOfScreenZones = 0;
  std::vector<HandlersForEventForGame> Handlers;
  std::map<std::string, std::vector<std::int64_t>> ZoneToCustomZoneKeysLookup;

  // Whether the device's description file declares the type (exact,
  // case-sensitive comparison).
  bool ContainsDeviceType(const std::string& type) const {
    for (const auto& t : DeviceFileDeviceTypes) {
      if (t == type) return true;
    }
    // Also the answer for a device whose list of types is empty.
    return false;
  }

  friend bool operator==(const GameIntegrationDevice&, const GameIntegrationDevice&) = default;
};

// Writes the whole tree: each game's handlers bring their events, templates and nameplates with
// them through their own to_json.
template <typename Json>
void to_json(Json& j, const GameIntegrationDevice& d) {
  j = Json::object();
  j["id"] = d.Id;
  j["product_id"] = d.ProductId;
  j["name"] = d.Name;
  j["full_name"] = d.FullName;
  // This is the numeric type; the textual ones that ContainsDeviceType searches go out separately
  // on the next line.
  j["type"] = d.DeviceType;
  j["device_file_device_types"] = ListJson<Json>(d.DeviceFileDeviceTypes);
  j["device_file_base_lighting_type"] = d.DeviceFileBaseLightingType;
  j["number_of_lighting_zones"] = d.NumberOfLightingZones;
  j["number_of_tactile_zones"] = d.NumberOfTactileZones;
  j["number_of_screen_zones"] = d.NumberOfScreenZones;
  j["game_event_handlers"] = ListJson<Json>(d.Handlers);
  // Built as an object first, so an empty map is written as {} and not null. A zone "a" with keys
  // 1 and 2 becomes {"a":[1,2]}, and a zone without keys keeps its entry with [].
  Json lookup = Json::object();
  for (const auto& [zone, keys] : d.ZoneToCustomZoneKeysLookup) lookup[zone] = ListJson<Json>(keys);
  j["zone_to_custom_zone_keys_lookup"] = std::move(lookup);
}

}  // namespace domains

#endif  // ZEL_DOMAINS_GAME_INTEGRATION_H_
