// The game layer's built-ins over a sandbox's own tables: custom zones and
// per-key zone use, the deinitialize timer, the reinitialisation permission;
// and two that need no sandbox: stored nameplate data and the names of the
// haptic driver's predefined effects.
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "db/game_store.h"
#include "game_events/game_events.h"
#include "game_events/internal.h"
#include "ostrum/json.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"

namespace game_events {
namespace {

using ostrum::Data;
using ostrum::SymbolTableFrame;
using namespace builtins;


// Drops trailing colons so that a zone written as wasd: and one written as "wasd" share one key.
// Colons elsewhere stay: "a:b::" becomes "a:b". Zone names have to pass through here both when
// defined and when used, or the two would not match.
std::string ZoneName(const Data* d) {
  std::string name(ostrum::TextOf(d));
  while (!name.empty() && name.back() == ':') name.pop_back();
  return name;
}

// Null when the environment belongs to no game sandbox; callers test for it before they touch any
// table.
GameSandbox* Sandbox(SymbolTableFrame* env) { return getGameSandboxGivenEnvironment(env); }
Answer NoSandbox(std::string_view primitive) {
  return Fail(std::string(primitive) + " can only be executed within a game sandbox environment");
}

// The same choice as the handler forms make, 0 in hax0r mode and 3 otherwise, so a zone use is
// recorded at the level where those forms put their handlers.
std::int64_t PerKeyLevel() { return Hax0rMode() ? levels::Hax0rLevel : levels::BuiltinGameSpecificLevel; }

// ---- Custom zones ----------------------------------------------------------------------

struct ZoneDefinition {
  // Already without trailing colons; it becomes the key in the sandbox's zone table.
  std::string name;
  // In the order written, duplicates included.
  std::vector<std::int64_t> keys;
};

// Reads a list of a name followed by keycodes: ("wasd:" 26 4 22 7) gives the name wasd and the
// keys 26, 4, 22, 7. It touches no sandbox, so a bad definition is refused before anything of it
// is stored.
base::Result<ZoneDefinition> parseCustomZoneDefinitionData(Data* definition) {
  if (!ostrum::NilP(definition) && !ostrum::IsConsType(definition)) {
    return base::Error("A zone definition must be a list");
  }
  ZoneDefinition zone;
  // An empty definition is no error: it yields a zone with neither name nor keys.
  if (ostrum::NilP(definition)) return zone;
  Data* head = ostrum::Car(definition);
  if (!IsText(head)) {
    return base::Error(
        "The first value in a zone definition list must be a string or symbol specifying the name of the zone");
  }
  zone.name = ZoneName(head);
  // The keys are checked for type only, not for range. A name with nothing after it gives a zone
  // without keys.
  for (Data* c = ostrum::Cdr(definition); ostrum::NotNilP(c); c = ostrum::Cdr(c)) {
    if (!IsInteger(ostrum::Car(c))) {
      return base::Error(
          "The second and succeeding values in a zone definition list must be an integer representing a HID keycode");
    }
    zone.keys.push_back(ostrum::Car(c)->integer);
  }
  return zone;
}

// Replaces the keys of a zone that already has this name; it doesn't merge them. It takes the
// sandbox's lock itself, so callers must not hold it.
void StoreZone(GameSandbox* sandbox, ZoneDefinition zone) {
  std::lock_guard lock(sandbox->Mutex);
  sandbox->CustomZones[zone.name] = std::move(zone.keys);
}

Answer defDefineCustomZones(Data* args, SymbolTableFrame* env) {
  Data* definitions = ostrum::Car(args);
  if (!ostrum::NilP(definitions) && !ostrum::IsConsType(definitions)) {
    return Fail("define-custom-zones requires a list of zone definitions as its argument");
  }
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("define-custom-zones");
  // Each zone is stored as soon as it is parsed. If the third of three definitions is bad, the
  // first two are already in the table when the error is returned. Zones defined earlier and not
  // named in the list stay.
  for (Data* c = definitions; ostrum::NotNilP(c); c = ostrum::Cdr(c)) {
    base::Result<ZoneDefinition> zone = parseCustomZoneDefinitionData(ostrum::Car(c));
    if (zone.error.failed()) return zone.error;
    StoreZone(sandbox, std::move(zone.value));
  }
  return Ok();
}

Answer defAddCustomZone(Data* args, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("add-custom-zone");
  // The argument is one definition, not a list of them as in define-custom-zones.
  base::Result<ZoneDefinition> zone = parseCustomZoneDefinitionData(ostrum::Car(args));
  if (zone.error.failed()) return zone.error;
  StoreZone(sandbox, std::move(zone.value));
  return Ok();
}

Answer defGetCustomZones(Data*, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("get-custom-zones");
  // The table is copied under the lock and the cells are built from the copy, so the lock isn't
  // held while Lisp data is allocated.
  std::map<std::string, std::vector<std::int64_t>, std::less<>> zones;
  {
    std::lock_guard lock(sandbox->Mutex);
    zones = sandbox->CustomZones;
  }
  ostrum::CellVector list;
  // Each entry has the shape that the parser accepts, for example ("wasd" 26 4 22 7), so the whole
  // list can be fed back to define-custom-zones. The map yields the zones sorted by name.
  for (const auto& [name, keys] : zones) {
    ostrum::CellVector cells = {ostrum::MakeStringCell(name)};
    for (std::int64_t key : keys) cells.push_back(ostrum::MakeIntegerCell(key));
    list.push_back(ostrum::ArrayToList(cells));
  }
  return ostrum::ArrayToList(list);
}

// ---- Zone use -----------------------------------------------------------------------------

base::Error addZoneToEventAtLevel(GameSandbox* sandbox, const std::string& event, const std::string& zone,
                                  std::int64_t level, const std::string& specifier) {
  // Takes the sandbox's lock itself, so callers must not hold it.
  std::lock_guard lock(sandbox->Mutex);
  // Looked up with find, not with the index operator, so that a level the table doesn't hold is an
  // error and isn't created by the lookup.
  auto atLevel = sandbox->ZonesUsedBySpecifierByEventsByLevel.find(level);
  if (atLevel == sandbox->ZonesUsedBySpecifierByEventsByLevel.end()) return base::Error("Specified level is invalid");
  // The event and specifier entries come into being on first use. Zones are appended, so adding
  // the same one twice lists it twice; get-per-key-zones-in-use merges such duplicates.
  atLevel->second[event][specifier].push_back(zone);
  return {};
}

Answer defAddEventPerKeyZoneUse(Data* args, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("add-event-per-key-zone-use");
  Data* event = ostrum::First(args);
  Data* zone = ostrum::Second(args);
  if (!IsString(event)) return Fail("Event name must be a string");
  if (!IsText(zone)) return Fail("Zone name must be a string or symbol");
  // The specifier is fixed to the one that get-per-key-zones-in-use counts as per-key without
  // asking for device descriptions. The zone need not be defined yet: no lookup in the custom
  // zones is made.
  if (base::Error e = addZoneToEventAtLevel(sandbox, std::string(ostrum::TextOf(event)), ZoneName(zone), PerKeyLevel(),
                                            "rgb-per-key-zones");
      e.failed()) {
    return e;
  }
  return Ok();
}

Answer defAddEventZoneUseAtLevelWithSpecifier(Data* args, SymbolTableFrame* env) {
  constexpr std::string_view kName = "add-event-zone-use-at-level-with-specifier";
  // Refused in hax0r mode because the caller picks the level here, whereas
  // add-event-per-key-zone-use pins hax0r code to level 0.
  if (Hax0rMode()) return Fail(std::string(kName) + " is not valid for usage in hax0r mode");
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox(kName);
  Data* event = ostrum::First(args);
  Data* zone = ostrum::Second(args);
  Data* level = ostrum::Third(args);
  Data* specifier = ostrum::Fourth(args);
  if (!IsString(event)) return Fail(std::string(kName) + " requires event name to be a string");
  if (!IsText(zone)) return Fail(std::string(kName) + " requires zone name to be a string or symbol");
  if (!IsInteger(level)) return Fail(std::string(kName) + " requires level value to be an integer");
  if (!levels::IsValidLevel(level->integer)) return Fail("Invalid level value");
  std::string specifierText;
  // A number becomes its decimal text, so the specifiers 4100 and "4100" share one entry.
  if (IsInteger(specifier)) {
    specifierText = std::to_string(specifier->integer);
  } else if (IsText(specifier)) {
    specifierText = std::string(ostrum::TextOf(specifier));
  } else {
    return Fail(std::string(kName) + " requires specifier to be a string, symbol, or integer [product id]");
  }
  if (base::Error e = addZoneToEventAtLevel(sandbox, std::string(ostrum::TextOf(event)), ZoneName(zone),
                                            level->integer, specifierText);
      e.failed()) {
    return e;
  }
  return Ok();
}

Answer defClearEventPerKeyZonesAtLevel(Data* args, SymbolTableFrame* env) {
  constexpr std::string_view kName = "clear-event-per-key-zones-at-level";
  if (Hax0rMode()) return Fail(std::string(kName) + " is not valid for usage in hax0r mode");
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox(kName);
  Data* event = ostrum::First(args);
  Data* level = ostrum::Second(args);
  if (!IsString(event)) return Fail(std::string(kName) + " requires event name to be a string");
  if (!IsInteger(level)) return Fail(std::string(kName) + " requires level value to be an integer");
  // This has to come before the index operator below, which would create an entry for a level that
  // isn't in the table.
  if (!levels::IsValidLevel(level->integer)) return Fail(std::string(kName) + ": Invalid level value");
  std::lock_guard lock(sandbox->Mutex);
  auto& events = sandbox->ZonesUsedBySpecifierByEventsByLevel[level->integer];
  auto found = events.find(std::string(ostrum::TextOf(event)));
  // Drops the zones of all specifiers for this event at this level, not just the fixed per-key
  // one. Other levels keep theirs: after clearing level 3, zones recorded for the event at level 4
  // can come into use again. An unknown event is no error.
  if (found != events.end()) found->second.clear();
  return Ok();
}

Answer defAllEventsUseThisPerKeyZone(Data* args, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("all-events-use-this-per-key-zone");
  Data* zone = ostrum::Car(args);
  if (!IsText(zone)) return Fail("Zone name must be a string or symbol");
  // A copy is needed because addZoneToEventAtLevel takes the same lock for each event. Only events
  // that have handlers at the time of the call are covered, so this belongs after the handlers are
  // defined.
  std::set<std::string, std::less<>> events;
  {
    std::lock_guard lock(sandbox->Mutex);
    events = sandbox->EventsWithHandlers;
  }
  const std::string name = ZoneName(zone);
  for (const std::string& event : events) {
    if (base::Error e = addZoneToEventAtLevel(sandbox, event, name, PerKeyLevel(), "rgb-per-key-zones"); e.failed()) {
      return e;
    }
  }
  return Ok();
}

// Works out which zones per-key devices really use. For each event only the lowest-numbered level
// with matching zones counts, as a handler there runs first; the zones of all events are then
// merged into one sorted list without duplicates.
Answer defGetPerKeyZonesInUse(Data*, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("get-per-key-zones-in-use");
  decltype(sandbox->ZonesUsedBySpecifierByEventsByLevel) uses;
  {
    std::lock_guard lock(sandbox->Mutex);
    uses = sandbox->ZonesUsedBySpecifierByEventsByLevel;
  }
  // The device descriptions are asked outside the sandbox's lock, each
  // specifier once per call.
  std::map<std::string, bool, std::less<>> answers = {{"rgb-per-key-zones", true}};
  // The zones of the level that has won so far for each event; lower levels overwrite it.
  std::map<std::string, std::vector<std::string>> byEvent;
  // Runs from 5 down to 0 so that the last write comes from the lowest level. If an event has zone
  // "a" at level 4 and "b" at level 3, "b" replaces "a".
  for (std::int64_t level = levels::kLevelCount - 1; level >= 0; --level) {
    for (const auto& [event, bySpecifier] : uses[level]) {
      std::vector<std::string> zones;
      for (const auto& [specifier, names] : bySpecifier) {
        auto known = answers.find(specifier);
        if (known == answers.end()) {
          known = answers.emplace(specifier, doesSpecifierIncludeAnyPerKeyRgbDevices(specifier)).first;
        }
        // Names under a specifier without per-key RGB devices are left out, so they can't displace
        // the zones of another level.
        if (known->second) zones.insert(zones.end(), names.begin(), names.end());
      }
      // A level with nothing to offer leaves the higher level's entry in place; writing an empty
      // list would wipe it.
      if (!zones.empty()) byEvent[event] = std::move(zones);
    }
  }
  std::set<std::string> inUse;
  for (const auto& [event, zones] : byEvent) {
    for (const std::string& zone : zones) {
      // "disabled" is dropped only now, after the levels are settled, so that it still hides what
      // lies above it: with "disabled" at level 0 and "a" at level 3, the event adds no zone at
      // all. Dropping it in the loop above would bring "a" back.
      if (zone != "disabled") inUse.insert(zone);
    }
  }
  ostrum::CellVector cells;
  for (const std::string& zone : inUse) cells.push_back(ostrum::MakeStringCell(zone));
  return ostrum::ArrayToList(cells);
}

// ---- Timer and reinitialisation ----------------------------------------------------------------

Answer defDeinitializeTimerLength(Data* args, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("deinitialize-timer-length");
  Data* length = ostrum::Car(args);
  if (!IsInteger(length)) return Fail("Timer length argument must be an integer");
  // Both ends are allowed. The check must precede the narrowing below: 60000 fits in 16 bits,
  // whose maximum is 65535, while a larger value could wrap round to a short time.
  if (length->integer < 1000 || length->integer > 60000) {
    return Fail("Timer length argument must be a positive integer between 1000 and 60000");
  }
  std::lock_guard lock(sandbox->Mutex);
  sandbox->DeInitializeTimerLengthMillis = static_cast<std::uint16_t>(length->integer);
  return Ok();
}

Answer defGetDeinitializeTimerLength(Data*, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("get-deinitialize-timer-length");
  std::lock_guard lock(sandbox->Mutex);
  // The lock is held until the cell has been made from the value, so a concurrent change can't
  // interfere with the read.
  return ostrum::MakeIntegerCell(sandbox->DeInitializeTimerLengthMillis);
}

Answer defNoReinitialize(Data*, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("no-reinitialize");
  std::lock_guard lock(sandbox->Mutex);
  // None of the built-ins registered here sets this back to true, so for Lisp code the call is
  // one-way. Repeating it changes nothing.
  sandbox->ReinitializeAllowed = false;
  return Ok();
}

Answer defIsReinitializeAllowed(Data*, SymbolTableFrame* env) {
  GameSandbox* sandbox = Sandbox(env);
  if (sandbox == nullptr) return NoSandbox("is-reinitialize-allowed");
  std::lock_guard lock(sandbox->Mutex);
  return ostrum::BooleanCellFor(sandbox->ReinitializeAllowed);
}

// ---- Nameplates -------------------------------------------------------------------------------

Answer defGetNameplateDataForGame(Data* args, SymbolTableFrame*) {
  // Needs no sandbox: the game is named by an argument, so the call works from any environment.
  Data* pid = ostrum::First(args);
  Data* game = ostrum::Second(args);
  Data* zone = ostrum::Third(args);
  if (!IsInteger(pid)) return Fail("get-nameplate-data-for-game must take an integer PID as its first argument");
  if (!IsText(game)) {
    return Fail("get-nameplate-data-for-game must take a game name in string or symbol form as its second argument");
  }
  if (!IsText(zone)) {
    return Fail("get-nameplate-data-for-game must take a zone in string or symbol form as its third argument");
  }
  // Game and zone are used as written. Trailing colons are not removed here as they are for custom
  // zones, so the text must match the stored one.
  base::Result<db::Nameplate> stored = db::GetNameplateDataForDeviceGameZone(
      pid->integer, std::string(ostrum::TextOf(game)), std::string(ostrum::TextOf(zone)));
  if (stored.error.failed()) return stored.error;
  // Nothing stored is a normal outcome and gives the empty list, which lets the caller tell it
  // from a failed read.
  if (!stored.value.exists) return ostrum::NewEmptyList();
  Data* frame = ostrum::JsonStringToLispWithFrames(stored.value.data);
  // Stored text that converts to anything other than a frame is an error, so a caller gets a
  // frame, the empty list or a failure.
  if (ostrum::TagOf(frame) != ostrum::FrameType) return Fail("nameplate data must return a frame");
  return frame;
}

// ---- Haptic effect names -----------------------------------------------------------------------

constexpr std::array<std::string_view, 123> kEffects = {
    "strongclick_100", "strongclick_60", "strongclick_30", "sharpclick_100", "sharpclick_60", "sharpclick_30",
    "softbump_100", "softbump_60", "softbump_30", "doubleclick_100", "doubleclick_60", "tripleclick_100",
    "softfuzz_60", "strongbuzz_100", "buzzalert750ms", "buzzalert1000ms",
    "strongclick1_100", "strongclick2_80", "strongclick3_60", "strongclick4_30", "mediumclick1_100",
    "mediumclick2_80", "mediumclick3_60", "sharptick1_100", "sharptick2_80", "sharptick3_60",
    "shortdoubleclickstrong1_100", "shortdoubleclickstrong2_80", "shortdoubleclickstrong3_60",
    "shortdoubleclickstrong4_30", "shortdoubleclickmedium1_100", "shortdoubleclickmedium2_80",
    "shortdoubleclickmedium3_60", "shortdoublesharptick1_100", "shortdoublesharptick2_80",
    "shortdoublesharptick3_60", "longdoublesharpclickstrong1_100", "longdoublesharpclickstrong2_80",
    "longdoublesharpclickstrong3_60", "longdoublesharpclickstrong4_30", "longdoublesharpclickmedium1_100",
    "longdoublesharpclickmedium2_80", "longdoublesharpclickmedium3_60", "longdoublesharptick1_100",
    "longdoublesharptick2_80", "longdoublesharptick3_60",
    "buzz1_100", "buzz2_80", "buzz3_60", "buzz4_40", "buzz5_20",
    "pulsingstrong1_100", "pulsingstrong2_60", "pulsingmedium1_100", "pulsingmedium2_60", "pulsingsharp1_100",
    "pulsingsharp2_60",
    "transitionclick1_100", "transitionclick2_80", "transitionclick3_60", "transitionclick4_40",
    "transitionclick5_20", "transitionclick6_10", "transitionhum1_100", "transitionhum2_80", "transitionhum3_60",
    "transitionhum4_40", "transitionhum5_20", "transitionhum6_10",
    "transitionrampdownlongsmooth1_100to0", "transitionrampdownlongsmooth2_100to0",
    "transitionrampdownmediumsmooth1_100to0", "transitionrampdownmediumsmooth2_100to0",
    "transitionrampdownshortsmooth1_100to0", "transitionrampdownshortsmooth2_100to0",
    "transitionrampdownlongsharp1_100to0", "transitionrampdownlongsharp2_100to0",
    "transitionrampdownmediumsharp1_100to0", "transitionrampdownmediumsharp2_100to0",
    "transitionrampdownshortsharp1_100to0", "transitionrampdownshortsharp2_100to0",
    "transitionrampuplongsmooth1_0to100", "transitionrampuplongsmooth2_0to100",
    "transitionrampupmediumsmooth1_0to100", "transitionrampupmediumsmooth2_0to100",
    "transitionrampupshortsmooth1_0to100", "transitionrampupshortsmooth2_0to100",
    "transitionrampuplongsharp1_0to100", "transitionrampuplongsharp2_0to100",
    "transitionrampupmediumsharp1_0to100", "transitionrampupmediumsharp2_0to100",
    "transitionrampupshortsharp1_0to100", "transitionrampupshortsharp2_0to100",
    "transitionrampdownlongsmooth1_50to0", "transitionrampdownlongsmooth2_50to0",
    "transitionrampdownmediumsmooth1_50to0", "transitionrampdownmediumsmooth2_50to0",
    "transitionrampdownshortsmooth1_50to0", "transitionrampdownshortsmooth2_50to0",
    "transitionrampdownlongsharp1_50to0", "transitionrampdownlongsharp2_50to0",
    "transitionrampdownmediumsharp1_50to0", "transitionrampdownmediumsharp2_50to0",
    "transitionrampdownshortsharp1_50to0", "transitionrampdownshortsharp2_50to0",
    "transitionrampuplongsmooth1_0to50", "transitionrampuplongsmooth2_0to50",
    "transitionrampupmediumsmooth1_0to50", "transitionrampupmediumsmooth2_0to50",
    "transitionrampupshortsmooth1_0to50", "transitionrampupshortsmooth2_0to50",
    "transitionrampuplongsharp1_0to50", "transitionrampuplongsharp2_0to50",
    "transitionrampupmediumsharp1_0to50", "transitionrampupmediumsharp2_0to50",
    "transitionrampupshortsharp1_0to50", "transitionrampupshortsharp2_0to50",
    "longbuzzforprogrammaticstopping_100",
    "smoothhum1nokickorbrakepulse_50", "smoothhum2nokickorbrakepulse_40", "smoothhum3nokickorbrakepulse_30",
    "smoothhum4nokickorbrakepulse_20", "smoothhum5nokickorbrakepulse_10",
};

// Turns an effect name into its number, which is its place in the table above counted from 1. The
// order of the table is therefore part of the result: an entry inserted or moved changes the
// number of those after it.
Answer defTiPredefinedFunctionValueFromName(Data* args, SymbolTableFrame*) {
  Data* name = ostrum::Car(args);
  if (!IsText(name)) {
    return Fail("ti-predefined-function-value-from-name requires name to be a string or symbol, but it was " +
                ostrum::String(name));
  }
  std::string text(ostrum::TextOf(name));
  // Only the ASCII letters are lowered, which is enough as the table holds lower-case names;
  // TI_PREDEFINED_BUZZ1_100 and ti_predefined_buzz1_100 give the same number.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kPrefix = "ti_predefined_";
  // Searching backwards from position 0 can match only at the very start, so this tests for the
  // prefix without scanning the rest of the text.
  if (text.rfind(kPrefix, 0) != 0) {
    std::printf("ti-predef-to-name, name: %s, final value 0 because no prefix\n", text.c_str());
    // Flushed at once, so the line shows up even when output goes to a buffered pipe or file.
    std::fflush(stdout);
    return ostrum::MakeIntegerCell(0);
  }
  // A view into text, which must stay unchanged while the search runs.
  const std::string_view rest = std::string_view(text).substr(kPrefix.size());
  for (std::size_t i = 0; i < kEffects.size(); ++i) {
    // "ti_predefined_strongclick_60" leaves "strongclick_60" at index 1 and gives 2; the last
    // entry gives 123. Adding 1 keeps 0 free for names that aren't found.
    if (kEffects[i] == rest) return ostrum::MakeIntegerCell(static_cast<std::int64_t>(i + 1));
  }
  // An unknown effect with the right prefix also gives 0, but without the printed line.
  return ostrum::MakeIntegerCell(0);
}

}  // namespace

// All of these are primitive functions, so their arguments arrive evaluated and a zone given as a
// symbol has to be quoted. The text after each name matches the number of arguments the function
// reads. InitEventBuiltins calls this last, which keeps the order of registration.
void InitSandboxTableBuiltins() {
  ostrum::MakePrimitiveFunction("define-custom-zones", "1", defDefineCustomZones);
  ostrum::MakePrimitiveFunction("add-custom-zone", "1", defAddCustomZone);
  ostrum::MakePrimitiveFunction("get-custom-zones", "0", defGetCustomZones);
  ostrum::MakePrimitiveFunction("add-event-per-key-zone-use", "2", defAddEventPerKeyZoneUse);
  ostrum::MakePrimitiveFunction("add-event-zone-use-at-level-with-specifier", "4",
                                defAddEventZoneUseAtLevelWithSpecifier);
  ostrum::MakePrimitiveFunction("clear-event-per-key-zones-at-level", "2", defClearEventPerKeyZonesAtLevel);
  ostrum::MakePrimitiveFunction("get-per-key-zones-in-use", "0", defGetPerKeyZonesInUse);
  ostrum::MakePrimitiveFunction("all-events-use-this-per-key-zone", "1", defAllEventsUseThisPerKeyZone);
  ostrum::MakePrimitiveFunction("deinitialize-timer-length", "1", defDeinitializeTimerLength);
  ostrum::MakePrimitiveFunction("get-deinitialize-timer-length", "0", defGetDeinitializeTimerLength);
  ostrum::MakePrimitiveFunction("no-reinitialize", "0", defNoReinitialize);
  ostrum::MakePrimitiveFunction("is-reinitialize-allowed", "0", defIsReinitializeAllowed);
  ostrum::MakePrimitiveFunction("ti-predefined-function-value-from-name", "1", defTiPredefinedFunctionValueFromName);
  ostrum::MakePrimitiveFunction("get-nameplate-data-for-game", "3", defGetNameplateDataForGame);
}

}  // namespace game_events
