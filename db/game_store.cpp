/*
 * Stores games, their events, the handlers bound to those events, and templates, presets and
 * nameplates in SQL tables. Creation runs from child to parent: binding a handler registers its
 * event, which first registers its game, so callers need no setup step. Removal clears bindings,
 * then the event, then the game, and passes over rows marked reserved. These functions call one
 * another inside an open transaction, so InTransaction has to accept nested calls. Reads pass rows
 * through small transform functions whose Scan arguments must follow the column order of the
 * select, just as Params must follow the order of the question marks.
 */
#include "db/game_store.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "db/zel_command.h"
#include "logger/logger.h"

namespace db {

namespace {

using Pair = utils::Pair<std::string, std::string>;

// The event of a game: the join every event statement reads through.
const std::string kEventOfGame =
    "game_integration_registered_events re inner join game_integration_games g on re.game_id = g.id";

// Scan fills by position, so the statement must select exactly the two texts in the order the
// caller wants them as First and Second.
base::Result<Pair> TransformToTextPair(const Row& row) {
  Pair p;
  base::Error err = row.Scan(p.First, p.Second);
  return base::Result<Pair>(std::move(p), err);
}

// The first text of a one-column read; none is the no-rows error.
base::Result<std::string> FirstText(const std::string& sql, const Values& values) {
  // The text is handed back even when the read failed, so callers test the error before using it.
  // An ok result may still hold an empty text.
  std::string out;
  base::Error err = QueryRow(sql, values, out);
  return base::Result<std::string>(std::move(out), err);
}

// Counts the matching rows, then those whose reserved column is 1.
base::Result<RegisteredAndReserved> RegisteredAndReservedBy(const std::string& count_sql,
                                                            const std::string& reserved_column, const Values& values) {
  // A failed read reports both flags as true, so a caller that looks only at the value treats the
  // row as protected and leaves it alone.
  const RegisteredAndReserved failed{true, true};
  std::int64_t count = 0;
  if (auto err = QueryRow(count_sql, values, count); err.failed()) return base::Result<RegisteredAndReserved>(failed, err);
  if (count == 0) return RegisteredAndReserved{};
  std::int64_t reserved = 0;
  // The extra condition is appended as text, so count_sql must already end inside a where clause.
  // The values are reused unchanged because the addition has no placeholder. With one matching row
  // whose column is 0, the counts are 1 and 0 and the result is registered but not reserved.
  if (auto err = QueryRow(count_sql + " and " + reserved_column + " = 1", values, reserved);
      err.failed()) {
    return base::Result<RegisteredAndReserved>(failed, err);
  }
  return RegisteredAndReserved{true, reserved > 0};
}

}  // namespace

// Maps the numeric level to the text kept in the level column. Insert, clear and query share this
// mapping, so they agree on any number: a binding stored with level 3 is saved as "undefined" and
// is found again by level 7 too.
std::string getLevelParamByLevel(std::int64_t level) {
  if (level == 1) return "user";
  if (level == 2) return "game";
  return "undefined";
}

// Renders an error for log lines. The doubled braces are fmt escapes for single ones, so the
// message "no rows" becomes base::Error{message:"no rows"}. Quotes inside the message are not
// escaped.
std::string FullRepresentation(const base::Error& err) {
  if (err.ok()) return "<nil>";
  return fmt::format("base::Error{{message:\"{}\"}}", err.message());
}

// ---- Games ------------------------------------------------------------------

base::Result<Registration> RegisterGame(const std::string& game, const std::string& gameDisplayName) {
  // The lookup and the insert share one transaction so that the insert acts on what the lookup
  // saw. An existing game keeps its stored display name, since that path returns before any write;
  // wasNew tells the caller which path ran.
  Registration out;
  base::Error err = InTransaction(
      [&]() -> base::Error {
        auto found = FirstText("select g.id from game_integration_games g where game_name = ? limit 1", Params(game));
        if (found.ok()) {
          out.uid = std::move(found.value);
          return {};
        }
        // Only the two names are written, so the enabled, reserved and visible columns of a new
        // game take whatever the table defines for them.
        auto id = InsertUID("insert into game_integration_games (game_name, game_display_name) values (?,?)",
                            Params(game, gameDisplayName));
        out.uid = id.value;
        out.wasNew = true;
        return id.error;
      },
      TransactionKind::kImmediate);
  return base::Result<Registration>(std::move(out), err);
}

base::Result<RegisteredAndReserved> IsRegisteredAndReservedGame(const std::string& game) {
  return RegisteredAndReservedBy("select count(*) from game_integration_games g where g.game_name = ?",
                                 "g.zel3_reserved", Params(game));
}

// Asking also writes: an unknown game is registered first, with its name as display name, so that
// the read below has a row to find. The registration result is dropped because a failure there
// surfaces as a failed read, which answers true.
bool IsGameIntegrationEnabled(const std::string& gameName) {
  (void)RegisterGame(gameName, gameName);
  bool enabled = true;
  base::Error err = QueryRow("select enabled from game_integration_games where game_name = ?", Params(gameName), enabled);
  if (err.failed()) {
    logger::Debug("IsGameIntegrationEnabled for {}, err: {}.  Returning true so not everything breaks.", gameName,
                  FullRepresentation(err));
    return true;
  }
  return enabled;
}

base::Error SetGameIntegrationEnabled(const std::string& gameName, bool enabled) {
  return UpdateQuery("update game_integration_games set enabled = ? where game_name = ?", Params(enabled, gameName));
}

// Overwrites the three columns together, so a caller changing just one must pass the current
// values of the other two.
base::Error UpdateGameMetadata(const std::string& gameName, const std::string& gameDisplayName,
                               std::int64_t iconColorId, std::int64_t deinitializeTimerLength) {
  return UpdateQuery(
      "update game_integration_games set game_display_name = ?, icon_color_id = ?, deinitialize_timer_length = ? "
      "where game_name = ?",
      Params(gameDisplayName, iconColorId, deinitializeTimerLength, gameName));
}

// Unlike IsGameIntegrationEnabled this does not register the game, so an unknown name ends in the
// no-rows error and gets the default length.
std::int64_t DeinitializeTimerLengthForGame(const std::string& gameName) {
  std::int64_t length = 0;
  base::Error err = QueryRow("select deinitialize_timer_length from game_integration_games where game_name = ?",
                             Params(gameName), length);
  if (err.failed()) {
    logger::Debug("DeinitializeTimerLengthForGame for {}, err: {}.  Returning default so not everything breaks.",
                  gameName, FullRepresentation(err));
    return kDefaultDeinitializeTimerLength;
  }
  return length;
}

// Removes a game together with its events and their bindings in one transaction, so a failing step
// does not leave the game half removed. An unknown or reserved game is left alone and still yields
// ok, so ok does not prove that something was deleted.
base::Error RemoveGameWithEventsAndBindings(const std::string& gameName) {
  return InTransaction([&]() -> base::Error {
    auto state = IsRegisteredAndReservedGame(gameName);
    if (state.error.failed()) return state.error;
    if (!state.value.isRegistered || state.value.isReserved) return {};
    // The event names are collected into a list before the loop starts, so no read is still
    // walking these tables while the loop deletes from them.
    auto events = QueryRows<std::string>("select distinct re.event from " + kEventOfGame + " where g.game_name = ?",
                                         Params(gameName), TransformToString);
    if (events.error.ok()) {
      for (const auto& event : events.value) {
        if (auto err = RemoveEventAndBindings(gameName, event); err.failed()) return err;
      }
    }
    // Runs last because the event lookups above join through the game row; with that row gone they
    // would find nothing. The reserved condition repeats the earlier check within the statement
    // itself.
    return DeleteQuery("delete from game_integration_games where game_name = ? and zel3_reserved = 0",
                       Params(gameName));
  });
}

// ---- Events -----------------------------------------------------------------

base::Result<Registration> RegisterEvent(const std::string& game, const std::string& event, std::int64_t minValue,
                                         std::int64_t maxValue) {
  // Finds or creates the event under its game, creating the game as well when needed. The range
  // arguments count only for a new event; an existing one keeps its stored minimum and maximum.
  Registration out;
  base::Error err = InTransaction(
      [&]() -> base::Error {
        // Must come first, since the insert below needs the game's id. The game name doubles as
        // display name, which matters only if the game is new.
        auto registered_game = RegisterGame(game, game);
        if (registered_game.error.failed()) return registered_game.error;
        // Looked up before the limit is checked, so a game that is already full can still register
        // its existing events again and get their ids.
        auto found = FirstText("select re.id from " + kEventOfGame + " where g.game_name = ? and re.event = ? limit 1",
                               Params(game, event));
        if (found.ok()) {
          out.uid = std::move(found.value);
          return {};
        }
        std::int64_t count = 0;
        if (auto e = QueryRow("select count(*) from " + kEventOfGame + " where g.game_name = ?", Params(game), count);
            e.failed()) {
          return e;
        }
        // The count excludes the event about to be added, hence the comparison with equality: a
        // game holding exactly the maximum refuses one more, and one below the maximum accepts the
        // last.
        if (count >= kMaxRegisteredEventsPerGame) {
          return base::Error::Format("A maximum of {} registered events is allowed per game",
                                     kMaxRegisteredEventsPerGame);
        }
        // The fixed 0 and 1 store the event as not reserved and as user visible, so it can be
        // removed later and shows up in the front-end lists.
        auto id = InsertUID(
            "insert into game_integration_registered_events (game_id, event, zel3_reserved, user_visible, min_value, "
            "max_value) values (?,?,?,?,?,?)",
            Params(registered_game.value.uid, event, 0, 1, minValue, maxValue));
        if (id.error.failed()) return id.error;
        out.uid = id.value;
        out.wasNew = true;
        return {};
      },
      TransactionKind::kImmediate);
  // Drops anything the lambda had filled in, so a failed call never hands out an id or a wasNew
  // flag.
  if (err.failed()) return base::Result<Registration>(Registration(), err);
  return out;
}

base::Result<RegisteredAndReserved> IsRegisteredAndReservedEvent(const std::string& game, const std::string& event) {
  return RegisteredAndReservedBy("select count(*) from " + kEventOfGame + " where g.game_name = ? and re.event = ?",
                                 "re.zel3_reserved", Params(game, event));
}

// Sets the icon of an ordinary event. An unknown event and a reserved one both return ok without a
// change, the reserved one with a line on stdout.
base::Error SetIconIdForRegisteredEvent(const std::string& game, const std::string& event, std::int64_t iconId) {
  auto state = IsRegisteredAndReservedEvent(game, event);
  if (state.error.failed()) return state.error;
  if (!state.value.isRegistered) return {};
  if (state.value.isReserved) {
    std::fputs("SetIconIdForRegisteredEvent: Can't modify the icon for reserved events\n", stdout);
    std::fflush(stdout);
    return {};
  }
  return UpdateQuery(
      "update game_integration_registered_events set icon_id = ? where event = ? and game_id = (select id from "
      "game_integration_games where game_name = ? limit 1)",
      Params(iconId, event, game));
}

// Deletes one event and its bindings, or nothing at all if the event is unknown or reserved, which
// also counts as ok. RemoveGameWithEventsAndBindings calls this for each event inside its own
// transaction.
base::Error RemoveEventAndBindings(const std::string& gameName, const std::string& eventName) {
  return InTransaction([&]() -> base::Error {
    auto state = IsRegisteredAndReservedEvent(gameName, eventName);
    if (state.error.failed()) return state.error;
    if (!state.value.isRegistered || state.value.isReserved) return {};
    // The id is fetched once because both deletes need it, and the second removes the very row it
    // is read from.
    auto id = FirstText("select re.id from " + kEventOfGame + " where g.game_name = ? and re.event = ?",
                        Params(gameName, eventName));
    if (id.error.failed()) return id.error;
    // Bindings point at the event by id, so they go first; deleting the event first would leave
    // them referring to a missing row for a moment, which an enforced foreign key would reject.
    if (auto err = DeleteQuery("delete from game_integration_event_bindings where registered_event_id = ?",
                               Params(id.value));
        err.failed()) {
      return err;
    }
    return DeleteQuery("delete from game_integration_registered_events where id = ?", Params(id.value));
  });
}

// ---- Bindings ---------------------------------------------------------------

base::Result<InsertedBinding> InsertEventBindingForGameAndEvent(std::int64_t level, const std::string& game,
                                                                const std::string& event, const std::string& json,
                                                                std::int64_t userId, std::int64_t minValue,
                                                                std::int64_t maxValue, std::int64_t productId) {
  // Registers the event and adds a binding to it in one transaction, so a failed binding does not
  // leave a freshly created event behind. Existing bindings are not touched; a caller that wants
  // to replace them calls ClearEventBindingsForGameAndEvent first.
  InsertedBinding out;
  base::Error err = InTransaction([&]() -> base::Error {
    auto registered = RegisterEvent(game, event, minValue, maxValue);
    if (registered.error.failed()) return registered.error;
    // This flag speaks of the event, not of the binding: a second handler for the same event
    // yields false although a new binding row was added.
    out.wasNew = registered.value.wasNew;
    // Only user level bindings belong to a user and a device product. For other levels userId and
    // productId are ignored and their columns are left out of the insert.
    base::Result<std::int64_t> id =
        level == 1 ? Insert(
                         "insert into game_integration_event_bindings (registered_event_id, level, json, user_id, "
                         "product_id) values (?,?,?,?,?)",
                         Params(registered.value.uid, "user", json, userId, productId))
                   : Insert("insert into game_integration_event_bindings (registered_event_id, level, json) values "
                            "(?,?,?)",
                            Params(registered.value.uid, getLevelParamByLevel(level), json));
    out.lastId = id.value;
    return id.error;
  });
  if (err.failed()) return base::Result<InsertedBinding>(InsertedBinding{0, false}, err);
  return out;
}

// Deletes the bindings of one level for an event. At level 1 only those of the given user go,
// whatever their product; at other levels userId plays no part.
base::Error ClearEventBindingsForGameAndEvent(std::int64_t level, const std::string& game, const std::string& event,
                                             std::int64_t userId) {
  std::string sql = "delete from game_integration_event_bindings where registered_event_id in (select re.id from " +
                    kEventOfGame + " where g.game_name = ? and re.event = ?) and level = ?";
  Values values = Params(game, event, getLevelParamByLevel(level));
  // The condition and its value are both appended at the end, which keeps the fourth placeholder
  // matched to the fourth value.
  if (level == 1) {
    sql += " and user_id = ?";
    values.emplace_back(userId);
  }
  return DeleteQuery(sql, values);
}

// Returns the stored handler texts of an event at one level, narrowed to the user at level 1 just
// as the clear function does. There is no order by, so callers cannot rely on the order of the
// list.
base::Result<std::vector<std::string>> QueryEventData(std::int64_t level, const std::string& game,
                                                      const std::string& event, std::int64_t userId) {
  std::string sql =
      "select eb.json from game_integration_event_bindings eb inner join game_integration_registered_events re on "
      "eb.registered_event_id = re.id inner join game_integration_games g on re.game_id = g.id where g.game_name = ? "
      "and re.event = ? and eb.level = ?";
  Values values = Params(game, event, getLevelParamByLevel(level));
  if (level == 1) {
    sql += " and eb.user_id = ?";
    values.emplace_back(userId);
  }
  return QueryList<std::string>(sql, values, TransformToString);
}

// Starts from the bindings, so an event without a handler is absent, while distinct reduces an
// event with several handlers to one pair.
base::Result<std::vector<Pair>> GetAllGameEventPairs() {
  return QueryList<Pair>(
      "select distinct g.game_name,re.event from game_integration_event_bindings eb inner join "
      "game_integration_registered_events re on eb.registered_event_id = re.id inner join game_integration_games g on "
      "re.game_id = g.id",
      {}, TransformToTextPair);
}

// ---- Row readers ----------------------------------------------------------------

base::Result<domains::GameIntegrationDevice> transformToGameIntegrationDevice(const Row& row) {
  domains::GameIntegrationDevice d;
  base::Error err = row.Scan(d.Id, d.ProductId, d.Name, d.FullName, d.DeviceType);
  return base::Result<domains::GameIntegrationDevice>(std::move(d), err);
}

base::Result<domains::GameAndEventsWithDisplayKeys> transformToGameAndEventsWithDisplayKeysBase(const Row& row) {
  domains::GameAndEventsWithDisplayKeys g;
  base::Error err = row.Scan(g.Game, g.GameDisplayName, g.Enabled, g.GenericIconColorId);
  return base::Result<domains::GameAndEventsWithDisplayKeys>(std::move(g), err);
}

base::Result<domains::EventWithDisplayKey> transformToEventWithDisplayKeyIncludingGame(const Row& row) {
  domains::EventWithDisplayKey e;
  base::Error err =
      row.Scan(e.Game, e.EventId, e.Event, e.EventLocalizationKey, e.IconId, e.MinValue, e.MaxValue, e.IsFancy);
  return base::Result<domains::EventWithDisplayKey>(std::move(e), err);
}

base::Result<domains::GameEvent> transformToGameEvent(const Row& row) {
  domains::GameEvent e;
  base::Error err = row.Scan(e.Level, e.Game, e.Event, e.Data);
  return base::Result<domains::GameEvent>(std::move(e), err);
}

// Builds a template from a row whose last column is a JSON array of settings. For example
// [{"event":"A","handler":{"x":1}},{"event":"B"}] gives two settings, the second with the handler
// text "{}". An empty array is valid and gives none. One malformed entry fails the whole template
// rather than being skipped.
base::Result<domains::GameIntegrationTemplateDef> transformToGameIntegrationTemplateDef(const Row& row) {
  domains::GameIntegrationTemplateDef t;
  std::string raw;
  base::Error err = row.Scan(t.Game, t.ProductId, t.Label, raw);
  if (err.failed()) return base::Result<domains::GameIntegrationTemplateDef>(std::move(t), err);
  // Ordered: a handler keeps its members in the order the template wrote.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(raw, nullptr, false);
  // The false passed to parse turns exceptions off, so broken text arrives here as a discarded
  // value instead of a throw.
  if (doc.is_discarded() || !doc.is_array()) {
    return base::Result<domains::GameIntegrationTemplateDef>(
        std::move(t), base::Error::Format("template \"{}\": event_names is not a JSON array", t.Label));
  }
  for (const auto& entry : doc) {
    // The order of the tests matters: contains must precede the index, because reading a missing
    // key of a const JSON object is undefined behavior. A missing handler is allowed, but one that
    // is present must be an object.
    if (!entry.is_object() || !entry.contains("event") || !entry["event"].is_string() ||
        (entry.contains("handler") && !entry["handler"].is_object())) {
      return base::Result<domains::GameIntegrationTemplateDef>(
          std::move(t), base::Error::Format("template \"{}\": a setting is not {{\"event\", \"handler\"}}", t.Label));
    }
    domains::GameIntegrationBareboneEvent e;
    e.Event = entry["event"].get<std::string>();
    // The handler is kept as compact JSON text, so whitespace from the stored template is lost
    // while the member order stays.
    e.Handler = entry.contains("handler") ? entry["handler"].dump() : "{}";
    t.Settings.push_back(std::move(e));
  }
  return t;
}

base::Result<domains::ZoneNameplate> transformToZoneNameplate(const Row& row) {
  domains::ZoneNameplate n;
  base::Error err = row.Scan(n.ProductId, n.Game, n.ZoneName, n.Data);
  return base::Result<domains::ZoneNameplate>(std::move(n), err);
}

// ---- Front-end reads ---------------------------------------------------------

namespace {

// Runs the statement once per chunk of ids, each bound as a parameter of
// "in (...)" placed where the text holds "{ids}".
template <typename T>
base::Result<std::vector<T>> ForIdChunks(const std::string& sql, const std::vector<std::int64_t>& ids,
                                         const RowTransformFunc<T>& transform) {
  // An empty id list runs no statement and returns an empty list with ok. An id repeated within a
  // chunk matches its rows once, but repeated across two chunks it returns them twice.
  std::vector<T> out;
  const std::string marker = "{ids}";
  for (std::size_t start = 0; start < ids.size(); start += kMaxIdsPerStatement) {
    // The last chunk takes what is left: with a limit of 3 and 7 ids, the starts are 0, 3 and 6
    // and the sizes 3, 3 and 1. The loop condition keeps the subtraction above zero.
    std::size_t n = std::min(kMaxIdsPerStatement, ids.size() - start);
    std::string text = sql;
    // The statement must contain the marker, or replace throws out_of_range. Only its first
    // occurrence is replaced, and the ids are the only values bound, so the text may hold no other
    // placeholder.
    text.replace(text.find(marker), marker.size(), Placeholders(n));
    Values values(ids.begin() + static_cast<std::ptrdiff_t>(start),
                  ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    auto r = QueryRows<T>(text, values, transform);
    // A failing chunk discards the rows of the earlier ones, so the caller gets the full list or
    // an error.
    if (r.error.failed()) return base::Result<std::vector<T>>({}, r.error);
    for (auto& v : r.value) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

base::Result<std::vector<domains::GameIntegrationDevice>> GetBaseGameIntegrationDeviceInfoByConnectedProductIds(
    const std::vector<std::int64_t>& productIds) {
  return ForIdChunks<domains::GameIntegrationDevice>(
      "select id, connected_product_id, name, full_name, type from devices where connected_product_id in ({ids})",
      productIds, transformToGameIntegrationDevice);
}

// Lists the visible games with their visible events by two reads joined in memory. Games without
// events are kept, which a single inner join would lose.
base::Result<std::vector<domains::GameAndEventsWithDisplayKeys>> GetAllUserVisibleRegisteredEvents() {
  using Out = base::Result<std::vector<domains::GameAndEventsWithDisplayKeys>>;
  std::map<std::string, domains::GameAndEventsWithDisplayKeys> games;
  auto listed = ForEachRow(
      "select g.game_name, g.game_display_name, g.enabled, g.icon_color_id from game_integration_games g where "
      "g.user_visible = 1",
      {}, [&](const Row& row, bool&) -> base::Error {
        auto g = transformToGameAndEventsWithDisplayKeysBase(row);
        if (g.error.failed()) return g.error;
        std::string name = g.value.Game;
        // The map is keyed by game name so that the event rows below can find their game; it also
        // makes the final list sorted by name.
        games[name] = std::move(g.value);
        return {};
      });
  if (listed.failed()) return Out({}, listed);
  (void)ForEachRow(
      "select g.game_name, re.id, re.event, re.event_name_localization_key, re.icon_id, re.min_value, re.max_value, "
      "re.is_fancy from game_integration_registered_events re inner join game_integration_games g on re.game_id = "
      "g.id where re.user_visible = 1 and g.user_visible = 1",
      {}, [&](const Row& row, bool&) -> base::Error {
        auto e = transformToEventWithDisplayKeyIncludingGame(row);
        if (e.error.failed()) return e.error;
        // The two reads are separate statements, so an event may name a game that the first one
        // did not list. Such an event is dropped; indexing the map instead would create a blank
        // game for it.
        if (auto it = games.find(e.value.Game); it != games.end()) it->second.Events.push_back(std::move(e.value));
        return {};
      });
  std::vector<domains::GameAndEventsWithDisplayKeys> out;
  out.reserve(games.size());
  for (auto& [name, g] : games) out.push_back(std::move(g));
  return out;
}

// Filters on the visibility of the event alone, so handlers of a hidden game are included when
// their event is visible. The level comes back as the stored text, such as "user", not as the
// number used by the insert.
base::Result<std::vector<domains::GameEvent>> GetAllHandlersForUserVisibleRegisteredEvents() {
  return QueryList<domains::GameEvent>(
      "select eb.level, g.game_name, re.event, eb.json from game_integration_event_bindings eb inner join "
      "game_integration_registered_events re on eb.registered_event_id = re.id inner join game_integration_games g on "
      "re.game_id = g.id where re.user_visible = 1",
      {}, transformToGameEvent);
}

// Clears one user's handlers for a game on one product. Game level bindings and those on hidden
// events stay, and so do the events themselves.
base::Error RemoveUserLevelHandlersForUserVisibleEventsForGameAndProductId(const std::string& gameName,
                                                                         std::int64_t userId,
                                                                         std::int64_t productId) {
  return DeleteQuery(
      "delete from game_integration_event_bindings where level='user' and user_id = ? and registered_event_id in "
      "(select re.id from " +
          kEventOfGame + " where g.game_name = ? and re.user_visible = 1) and product_id = ?",
      Params(userId, gameName, productId));
}

base::Result<std::vector<domains::GameIntegrationTemplateDef>> GetAllTemplates(
    const std::vector<std::int64_t>& productIds) {
  // The where clause ties each device assignment to its template; without it the comma join would
  // pair every assignment with every template. A template assigned to two of the given products is
  // returned once for each.
  return ForIdChunks<domains::GameIntegrationTemplateDef>(
      "select g.game_name, d.product_id, t.label, t.event_names from game_integration_templates_per_device d, "
      "game_integration_templates t inner join game_integration_games g on t.game_id = g.id where d.template_id = "
      "t.id and d.product_id in ({ids})",
      productIds, transformToGameIntegrationTemplateDef);
}

base::Result<std::map<std::string, std::vector<domains::GameIntegrationPreset>>> GetAllGameIntegrationPresets() {
  using Map = std::map<std::string, std::vector<domains::GameIntegrationPreset>>;
  Map out;
  base::Error err = ForEachRow(
      "select pb.event_id, p.preset from game_integration_presets p inner join game_integration_preset_bindings pb "
      "on p.id = pb.preset_id",
      {}, [&](const Row& row, bool&) -> base::Error {
        Pair p;
        if (auto e = row.Scan(p.First, p.Second); e.failed()) return e;
        // Only Second is moved from, so First is still intact as the key. A preset bound to
        // several events appears under each of them, and an event without presets has no entry.
        out[p.First].push_back(domains::GameIntegrationPreset{std::move(p.Second)});
        return {};
      });
  if (err.failed()) {
    std::printf("Failed to fetch game integration presets from db: %s\n", FullRepresentation(err).c_str());
    std::fflush(stdout);
    return base::Result<Map>(Map(), err);
  }
  return out;
}

base::Result<Nameplate> GetNameplateDataForDeviceGameZone(std::int64_t devicePid, const std::string& gameName,
                                                          const std::string& zoneName) {
  // Two rows are enough to tell a single match from an ambiguous one, so the read stops there.
  auto rows = QueryRows<std::string>(
      "select sb.data from game_integration_screen_backgrounds sb inner join game_integration_games g on sb.game_id = "
      "g.id where sb.product_id = ? and g.game_name = ? and sb.zone_name = ? limit 2",
      Params(devicePid, gameName, zoneName), TransformToString);
  if (rows.error.failed()) return base::Result<Nameplate>(Nameplate(), rows.error);
  // No nameplate is an ordinary answer, not an error. The flag set to true on the last return
  // marks a row that was found, even if its data is empty.
  if (rows.value.empty()) return Nameplate();
  if (rows.value.size() > 1) {
    return base::Result<Nameplate>(
        Nameplate(), base::Error::Format("More than one nameplate exists for pid: {}, game: {}, zone: {}", devicePid,
                                         gameName, zoneName));
  }
  return Nameplate{std::move(rows.value.front()), true};
}

base::Result<NameplateMap> GetAllNameplateData() {
  NameplateMap out;
  base::Error err = ForEachRow(
      "select sb.product_id, g.game_name, sb.zone_name, sb.data from game_integration_screen_backgrounds sb inner "
      "join game_integration_games g on sb.game_id = g.id",
      {}, [&](const Row& row, bool&) -> base::Error {
        auto n = transformToZoneNameplate(row);
        if (n.error.failed()) return n.error;
        // Nests the data by product, then game, then zone, creating the inner maps on first use.
        // If two rows share all three keys the one read later wins, whereas
        // GetNameplateDataForDeviceGameZone reports that case as an error.
        out[n.value.ProductId][n.value.Game][n.value.ZoneName] = std::move(n.value.Data);
        return {};
      });
  if (err.failed()) return base::Result<NameplateMap>(NameplateMap(), err);
  return out;
}

// Removes all zones of the game on that device, so a caller replacing a single zone has to insert
// the others again.
base::Error RemoveNameplateDataForDeviceGame(std::int64_t devicePid, const std::string& gameName) {
  return DeleteQuery(
      "delete from game_integration_screen_backgrounds where product_id = ? and game_id in (select id from "
      "game_integration_games where game_name = ?)",
      Params(devicePid, gameName));
}

base::Result<std::int64_t> InsertNameplateData(std::int64_t devicePid, const std::string& gameName,
                                               const std::string& zoneName, const std::string& data) {
  // A nameplate does not create its game the way an event does, so the game must be registered
  // beforehand. Any failure of this lookup is reported with the same message, and the row id
  // returned is then 0.
  auto game = FirstText("select id from game_integration_games where game_name = ? limit 1", Params(gameName));
  if (game.error.failed() || game.value.empty()) {
    return base::Result<std::int64_t>(0, base::Error::Format("No registered game with game name {}", gameName));
  }
  return Insert(
      "insert into game_integration_screen_backgrounds (product_id, game_id, zone_name, data) VALUES (?,?,?,?)",
      Params(devicePid, game.value, zoneName, data));
}

}  // namespace db
