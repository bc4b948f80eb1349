/*
 * Tests of the game store, run through its public functions against a seeded database and checked
 * with raw SQL that bypasses the store. The seed holds three games (CSGO, DOTA2 and ZEL_DEMO) and
 * six events, and the expected totals include them. Most tests use one connection; the concurrency
 * tests at the end open three and release their threads together. Several tests break the schema
 * or add a trigger on purpose to reach the error paths, and the exact error, log and stdout texts
 * are part of what is checked.
 */
#include "db/game_store.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/statements.h"
#include "db/testdata/store_fixture.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"

namespace db {
namespace {

using Json = nlohmann::ordered_json;

// Adds counting and filling helpers to the shared store fixture. The connection count is a
// parameter so that the concurrency fixture can raise it.
class GameStoreTest : public testing::StoreTest {
 protected:
  explicit GameStoreTest(int connections = 1) : StoreTest(connections) {}
  std::int64_t Games() { return Count("select count(*) from game_integration_games"); }
  // Counts through an inner join on the game row, so an event whose game row has been removed is
  // not counted. Tests that look for such an event select it by its own id.
  std::int64_t Events(const std::string& game) {
    return Count("select count(*) from game_integration_registered_events re inner join game_integration_games g on "
                 "re.game_id = g.id where g.game_name = '" +
                 game + "'");
  }
  // Registers E0 to E(n-1); the first call also creates the game if it is unknown. A failed ASSERT
  // leaves only this helper, so the calling test goes on.
  void AddEvents(const std::string& game, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(RegisterEvent(game, "E" + std::to_string(i), 0, 100).ok());
    }
  }
};

TEST_F(GameStoreTest, AnUnknownGameIsCreatedByItsFirstEventWithTheDefaults) {
  auto e = RegisterEvent("G", "KILLS", 1, 9);
  ASSERT_TRUE(e.ok()) << e.error.message();
  EXPECT_TRUE(e.value.wasNew);
  // 36 characters is the length of a UUID in its usual hyphenated text form.
  EXPECT_EQ(e.value.uid.size(), 36u);
  // In SQLite, joining with || gives NULL as soon as one part is NULL, so the expected text also
  // shows that none of these columns is NULL. The display name falls back to the game name.
  EXPECT_EQ(Text("select game_display_name || ',' || enabled || ',' || icon_color_id || ',' || "
                 "deinitialize_timer_length || ',' || user_visible || ',' || zel3_reserved from game_integration_games "
                 "where game_name = 'G'"),
            "G,1,0,15000,1,0");
  EXPECT_EQ(Text("select zel3_reserved || ',' || user_visible || ',' || min_value || ',' || max_value || ',' || "
                 "icon_id || ',' || event_name_localization_key || ',' || is_fancy from "
                 "game_integration_registered_events where event = 'KILLS'"),
            "0,1,1,9,0,,0");
  // Registering again is a lookup: the same uid comes back and the stored range stays 1-9 instead
  // of becoming 5-50.
  auto again = RegisterEvent("G", "KILLS", 5, 50);
  EXPECT_EQ(again.value.uid, e.value.uid);
  EXPECT_FALSE(again.value.wasNew);
  EXPECT_EQ(Text("select min_value || '-' || max_value from game_integration_registered_events where event = 'KILLS'"),
            "1-9");
  // The same holds for games. The new display name is ignored; UpdateGameMetadata is the call that
  // changes it.
  auto game = RegisterGame("G", "Other display");
  EXPECT_FALSE(game.value.wasNew);
  EXPECT_EQ(Text("select game_display_name from game_integration_games where game_name = 'G'"), "G");
}

// The boundary from both sides: 99 events plus one make 100 and are accepted, while the next new
// name is refused with an empty uid and adds no row.
TEST_F(GameStoreTest, AGameHoldsAtMostOneHundredEvents) {
  AddEvents("G", 99);
  EXPECT_TRUE(RegisterEvent("G", "hundredth", 0, 1).ok());
  auto refused = RegisterEvent("G", "one more", 0, 1);
  EXPECT_EQ(refused.error.message(), "A maximum of 100 registered events is allowed per game");
  EXPECT_EQ(refused.value.uid, "");
  EXPECT_EQ(Events("G"), 100);
  // An existing event is found whatever the count.
  EXPECT_TRUE(RegisterEvent("G", "E5", 0, 1).ok());
  // Inserting a binding registers its event first, so an unknown event in a full game meets the
  // same limit and the binding is not stored.
  auto binding = InsertEventBindingForGameAndEvent(2, "G", "one more", "{}", 0, 0, 1, 0);
  EXPECT_EQ(binding.error.message(), "A maximum of 100 registered events is allowed per game");
  EXPECT_EQ(binding.value.lastId, 0);
}

TEST_F(GameStoreTest, LevelTexts) {
  const std::vector<std::pair<std::int64_t, std::string>> levels = {
      {0, "undefined"}, {1, "user"}, {2, "game"}, {3, "undefined"}, {4, "undefined"}, {5, "undefined"}, {9, "undefined"}};
  for (const auto& [level, text] : levels) EXPECT_EQ(getLevelParamByLevel(level), text) << level;
  // Level 3 is stored as "undefined", and the user 7 and product 272166914 passed in are both
  // written as 0.
  auto stored = InsertEventBindingForGameAndEvent(3, "G", "E", R"({"mode":"color"})", 7, 0, 100, 272166914);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored.value.wasNew);
  EXPECT_EQ(Text("select level || ',' || user_id || ',' || product_id from game_integration_event_bindings"),
            "undefined,0,0");
  // Level 0 finds the binding stored with level 3, because the lookup goes by level text and both
  // map to "undefined". Level 2 maps to "game" and finds nothing.
  EXPECT_EQ(QueryEventData(0, "G", "E", 0).value, (std::vector<std::string>{R"({"mode":"color"})"}));
  EXPECT_TRUE(QueryEventData(2, "G", "E", 0).value.empty());
}

// Four bindings on one event: user 7 with products 1 and 2, user 8 with product 1, and one at game
// level. Clearing level 1 for user 7 removes both of that user's bindings, because the product is
// not part of the key; the other two stay until their own level or user is cleared.
TEST_F(GameStoreTest, ClearingLevelOneIsPerUserAcrossProducts) {
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "G", "E", "u7-p1", 7, 0, 100, 1).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "G", "E", "u7-p2", 7, 0, 100, 2).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "G", "E", "u8-p1", 8, 0, 100, 1).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(2, "G", "E", "game", 0, 0, 100, 0).ok());
  EXPECT_EQ(QueryEventData(1, "G", "E", 7).value, (std::vector<std::string>{"u7-p1", "u7-p2"}));
  ASSERT_TRUE(ClearEventBindingsForGameAndEvent(1, "G", "E", 7).ok());
  EXPECT_TRUE(QueryEventData(1, "G", "E", 7).value.empty());
  EXPECT_EQ(QueryEventData(1, "G", "E", 8).value, (std::vector<std::string>{"u8-p1"}));
  EXPECT_EQ(QueryEventData(2, "G", "E", 0).value, (std::vector<std::string>{"game"}));
  ASSERT_TRUE(ClearEventBindingsForGameAndEvent(2, "G", "E", 0).ok());
  EXPECT_TRUE(QueryEventData(2, "G", "E", 0).value.empty());
  EXPECT_EQ(QueryEventData(1, "G", "E", 8).value.size(), 1u);
}

TEST_F(GameStoreTest, EnabledFlagAndTimerWithTheirFallbacks) {
  auto log = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("test", logger::Level::kDebug, log);
  // Asking for the flag registers an unknown game with its default, enabled. That makes four
  // games: three seeded ones and NEW.
  EXPECT_TRUE(IsGameIntegrationEnabled("NEW"));
  EXPECT_EQ(Games(), 4);
  ASSERT_TRUE(SetGameIntegrationEnabled("NEW", false).ok());
  EXPECT_FALSE(IsGameIntegrationEnabled("NEW"));
  // Setting the flag of an unknown game succeeds without creating it. The count below is still 4,
  // which also shows that reading the timer of NEVER registers nothing.
  ASSERT_TRUE(SetGameIntegrationEnabled("unknown", true).ok());
  EXPECT_EQ(DeinitializeTimerLengthForGame("NEVER"), 15000);
  EXPECT_EQ(Games(), 4);
  ASSERT_TRUE(UpdateGameMetadata("NEW", "New Game", 4, 30000).ok());
  EXPECT_EQ(DeinitializeTimerLengthForGame("NEW"), 30000);

  // Renaming the column makes the flag query fail. NEW was last stored as disabled, so the true
  // that follows can only be the fallback.
  Exec("alter table game_integration_games rename column enabled to on_off");
  EXPECT_TRUE(IsGameIntegrationEnabled("NEW"));
  logger::Flush();
  logger::CloseAllFilters();
  std::vector<std::string> lines;
  for (const auto& r : log->records()) lines.push_back(r.message);
  // Two lines in total, so the successful calls above logged nothing to this writer. Both
  // fallbacks print the error in its full representation, not just its message.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DeinitializeTimerLengthForGame for NEVER, err: base::Error{message:\"no rows in result "
                       "set\"}.  Returning default so not everything breaks.",
                       "IsGameIntegrationEnabled for NEW, err: base::Error{message:\"no such column: "
                       "enabled\"}.  Returning true so not everything breaks."}));
}

// Removals skip reserved rows without reporting an error: removing a reserved game, a reserved
// event or an unknown game returns success and changes nothing.
TEST_F(GameStoreTest, ReservedRowsSurviveRemovals) {
  auto csgo = IsRegisteredAndReservedGame("CSGO");
  EXPECT_TRUE(csgo.value.isRegistered && csgo.value.isReserved);
  auto none = IsRegisteredAndReservedGame("nope");
  EXPECT_TRUE(none.ok() && !none.value.isRegistered && !none.value.isReserved);
  ASSERT_TRUE(RemoveGameWithEventsAndBindings("CSGO").ok());
  ASSERT_TRUE(RemoveEventAndBindings("CSGO", "HEARTBEAT").ok());
  ASSERT_TRUE(RemoveGameWithEventsAndBindings("nope").ok());
  EXPECT_EQ(Events("CSGO"), 2);

  // A non-reserved game holding a reserved event: the event stays.
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(2, "G", "A", "a", 0, 0, 100, 0).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "G", "B", "b", 1, 0, 100, 1).ok());
  // Written with SQL because registration through the store creates events that are not reserved.
  Exec("insert into game_integration_registered_events (id, game_id, event, zel3_reserved) select 'kept', id, 'R', 1 "
       "from game_integration_games where game_name = 'G'");
  // The game row goes even though one of its events is kept. Events A and B and their bindings go
  // with it, while 'kept' stays with the id of a game that no longer exists.
  ASSERT_TRUE(RemoveGameWithEventsAndBindings("G").ok());
  EXPECT_EQ(Count("select count(*) from game_integration_games where game_name = 'G'"), 0);
  EXPECT_EQ(Count("select count(*) from game_integration_event_bindings"), 0);
  EXPECT_EQ(Count("select count(*) from game_integration_registered_events where id = 'kept'"), 1);
  EXPECT_EQ(Count("select count(*) from game_integration_registered_events"), 7);  // 6 seeded + 'kept'
}

// The trigger refuses the deletion of event B halfway through the removal. SQLite's raise(abort)
// undoes only the statement it interrupts, so whatever earlier statements deleted comes back only
// when the surrounding transaction rolls back. Both events and both bindings must still be there.
TEST_F(GameStoreTest, AFailedRemovalLeavesEverything) {
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(2, "G", "A", "a", 0, 0, 100, 0).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(2, "G", "B", "b", 0, 0, 100, 0).ok());
  Exec("create trigger refuse before delete on game_integration_registered_events when old.event = 'B' "
       "begin select raise(abort, 'refused'); end");
  EXPECT_EQ(RemoveGameWithEventsAndBindings("G").message(), "refused");
  EXPECT_EQ(Events("G"), 2);
  EXPECT_EQ(Count("select count(*) from game_integration_event_bindings"), 2);
}

TEST_F(GameStoreTest, IconsOfEvents) {
  AddEvents("G", 1);
  ASSERT_TRUE(SetIconIdForRegisteredEvent("G", "E0", 12).ok());
  EXPECT_EQ(Count("select icon_id from game_integration_registered_events where event = 'E0'"), 12);
  ::testing::internal::CaptureStdout();
  // A reserved event keeps its icon and a notice goes to stdout, yet the call returns success. An
  // unknown event also succeeds, without a notice, so the captured text holds a single line.
  ASSERT_TRUE(SetIconIdForRegisteredEvent("CSGO", "HEARTBEAT", 12).ok());
  ASSERT_TRUE(SetIconIdForRegisteredEvent("G", "unknown", 12).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "SetIconIdForRegisteredEvent: Can't modify the icon for reserved events\n");
  EXPECT_EQ(Count("select count(*) from game_integration_registered_events where icon_id = 12"), 1);
}

// Three bindings of the same event, at two levels, give one pair. An event that is registered but
// has no binding gives none.
TEST_F(GameStoreTest, PairsAreListedOnce) {
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(2, "G", "A", "1", 0, 0, 100, 0).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "G", "A", "2", 1, 0, 100, 3).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(2, "G", "A", "3", 0, 0, 100, 0).ok());
  ASSERT_TRUE(RegisterEvent("G", "unbound", 0, 1).ok());
  auto pairs = GetAllGameEventPairs();
  ASSERT_EQ(pairs.value.size(), 1u);
  EXPECT_EQ(pairs.value[0], (utils::Pair<std::string, std::string>{"G", "A"}));
}

// Inserting does not refuse a second nameplate for the same device, game and zone; the single read
// does, returning an error and no data. The cases cover zero, one and two stored rows.
TEST_F(GameStoreTest, Nameplates) {
  struct Case {
    int rows;
    std::string data;
    bool exists;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, "", false, ""}, {1, "{\"n\":1}", true, ""},
      {2, "", false, "More than one nameplate exists for pid: 4660, game: G, zone: Z"}};
  // Nameplates can be stored only for a registered game, as the NOPE insert below shows.
  ASSERT_TRUE(RegisterGame("G", "G").ok());
  for (const Case& c : cases) {
    // Empties the device's nameplates for the game first, so a case has exactly its own number of
    // rows: the two-row case does not inherit the row of the case before it.
    ASSERT_TRUE(RemoveNameplateDataForDeviceGame(4660, "G").ok());
    for (int i = 0; i < c.rows; ++i) ASSERT_TRUE(InsertNameplateData(4660, "G", "Z", "{\"n\":1}").ok());
    auto n = GetNameplateDataForDeviceGameZone(4660, "G", "Z");
    EXPECT_EQ(n.value.data, c.data) << c.rows;
    EXPECT_EQ(n.value.exists, c.exists) << c.rows;
    EXPECT_EQ(n.error.message(), c.error) << c.rows;
  }
  // The refused insert returns id 0 and writes nothing: the table still holds the two rows of the
  // last case.
  auto missing = InsertNameplateData(4660, "NOPE", "Z", "{}");
  EXPECT_EQ(missing.error.message(), "No registered game with game name NOPE");
  EXPECT_EQ(missing.value, 0);
  EXPECT_EQ(Count("select count(*) from game_integration_screen_backgrounds"), 2);

  ASSERT_TRUE(RemoveNameplateDataForDeviceGame(4660, "G").ok());
  ASSERT_TRUE(InsertNameplateData(4660, "G", "Z", "a").ok());
  ASSERT_TRUE(InsertNameplateData(4660, "G", "Z", "b").ok());
  ASSERT_TRUE(InsertNameplateData(4660, "G", "Y", "c").ok());
  // Unlike the single read, the full map accepts duplicates, and the later row wins: zone Z was
  // inserted as "a", then "b", and holds "b".
  auto all = GetAllNameplateData();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value, (NameplateMap{{4660, {{"G", {{"Y", "c"}, {"Z", "b"}}}}}}));
}

TEST_F(GameStoreTest, VisibleGamesAndEvents) {
  // The event is visible but its game is not, which is enough to leave the whole game out of the
  // result.
  ASSERT_TRUE(RegisterEvent("Hidden game", "Visible event", 0, 1).ok());
  Exec("update game_integration_games set user_visible = 0 where game_name = 'Hidden game'");
  ASSERT_TRUE(RegisterGame("Empty", "Empty Game").ok());
  auto games = GetAllUserVisibleRegisteredEvents();
  ASSERT_TRUE(games.ok());
  // Keyed by name so that the checks do not depend on the order of the returned games. The ordered
  // JSON type keeps fields in the order they are written, which the exact text comparisons need.
  std::map<std::string, Json> by_name;
  for (const auto& g : games.value) by_name[g.Game] = g;
  EXPECT_EQ(by_name.size(), 4u);  // CSGO, DOTA2, ZEL_DEMO, Empty
  EXPECT_EQ(by_name["Empty"].dump(), R"({"game":"Empty","game_display_name":"Empty Game","game_enabled":true,)"
                                     R"("generic_icon_color_id":0,"events":[]})");
  // CSGO has two registered events, but none is visible. The game is still listed, with an empty
  // array, just like a game without events.
  EXPECT_EQ(by_name["CSGO"]["events"], Json::array());
  EXPECT_EQ(by_name["ZEL_DEMO"].dump(),
            R"({"game":"ZEL_DEMO","game_display_name":"Demo Game","game_enabled":true,"generic_icon_color_id":5,)"
            R"("events":[{"event":"HEALTH","event_display_localization_key":"gameEvents.demo.health","icon_id":3,)"
            R"("min_value":0,"max_value":100,"is_fancy":1},{"event":"AMMO","event_display_localization_key":)"
            R"("gameEvents.demo.ammo","icon_id":4,"min_value":0,"max_value":30,"is_fancy":0}]})");
  // The event id is not part of the JSON, so it is checked on the record itself.
  for (const auto& g : games.value) {
    if (g.Game == "ZEL_DEMO") {
      EXPECT_EQ(g.Events[0].EventId, "7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d05");
    }
  }
}

TEST_F(GameStoreTest, HandlersOfVisibleEvents) {
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "ZEL_DEMO", "HEALTH", R"({"mode":"percent"})", 1, 0, 100, 272166914).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(2, "ZEL_DEMO", "HEALTH", "{}", 0, 0, 100, 0).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(4, "ZEL_DEMO", "AMMO", "{}", 0, 0, 100, 0).ok());
  // This event is not user-visible, so three of the four bindings come back.
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(2, "CSGO", "STATE-UPDATE", "{}", 0, 0, 100, 0).ok());
  auto handlers = GetAllHandlersForUserVisibleRegisteredEvents();
  ASSERT_TRUE(handlers.ok());
  ASSERT_EQ(handlers.value.size(), 3u);
  // "Data" carries the stored handler as a string, with its quotes escaped, while "data" stays
  // null: the read does not parse the handler.
  EXPECT_EQ(Json(handlers.value[0]).dump(),
            R"({"level":"user","game":"ZEL_DEMO","event":"HEALTH","Data":"{\"mode\":\"percent\"}","data":null})");
  EXPECT_EQ(handlers.value[2].Level, "undefined");

  // The user-level removal leaves the game level, other users, other products and hidden events.
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "ZEL_DEMO", "AMMO", "other user", 2, 0, 100, 272166914).ok());
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "ZEL_DEMO", "AMMO", "other product", 1, 0, 100, 272166913).ok());
  // Inserting the binding registers HIDDEN as a visible event; the update below hides it. User and
  // product match the removal, so visibility alone protects this binding.
  ASSERT_TRUE(InsertEventBindingForGameAndEvent(1, "ZEL_DEMO", "HIDDEN", "hidden", 1, 0, 100, 272166914).ok());
  Exec("update game_integration_registered_events set user_visible = 0 where event = 'HIDDEN'");
  ASSERT_TRUE(RemoveUserLevelHandlersForUserVisibleEventsForGameAndProductId("ZEL_DEMO", 1, 272166914).ok());
  auto left = QueryRows<std::string>("select json from game_integration_event_bindings order by id", {},
                                     TransformToString);
  // Of the seven bindings only the first, {"mode":"percent"}, is gone: it alone matches the level,
  // user, product and visibility. The three "{}" rows are at game or undefined level.
  EXPECT_EQ(left.value, (std::vector<std::string>{"{}", "{}", "{}", "other user", "other product", "hidden"}));
}

TEST_F(GameStoreTest, DevicesTemplatesAndPresets) {
  // The lookup goes by connected product id, so devices 1 and 2 are first marked as connected. Id
  // 99 matches no device and is passed over without an error.
  Exec("update devices set connected_product_id = product_id where id in (1, 2)");
  auto devices = GetBaseGameIntegrationDeviceInfoByConnectedProductIds({272166913, 272166914, 99});
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices.value.size(), 2u);
  // Only the identity fields come from the row. Device types, zone counts and handlers keep their
  // empty defaults in this base form.
  EXPECT_EQ(Json(devices.value[1]).dump(),
            R"({"id":2,"product_id":272166914,"name":"sim_keyboard","full_name":"Simulated Keyboard","type":2,)"
            R"("device_file_device_types":[],"device_file_base_lighting_type":"","number_of_lighting_zones":0,)"
            R"("number_of_tactile_zones":0,"number_of_screen_zones":0,"game_event_handlers":[],)"
            R"("zone_to_custom_zone_keys_lookup":{}})");
  // An empty id list gives an empty result, and so does GetAllTemplates below.
  EXPECT_TRUE(GetBaseGameIntegrationDeviceInfoByConnectedProductIds({}).value.empty());

  // A second template of the demo game that names no product.
  Exec("insert into game_integration_templates (id, game_id, label, event_names) select 2, id, 'Unused', '[]' "
       "from game_integration_games where game_name = 'ZEL_DEMO'");
  auto templates = GetAllTemplates({272166913, 272166914});
  ASSERT_TRUE(templates.ok()) << templates.error.message();
  ASSERT_EQ(templates.value.size(), 1u);
  EXPECT_EQ(templates.value[0].Game, "ZEL_DEMO");
  // The product id is left out of the template's JSON, so it is checked on the record.
  EXPECT_EQ(templates.value[0].ProductId, 272166914);
  EXPECT_EQ(Json(templates.value[0]).dump(),
            R"({"label":"Health bar on the function keys","settings":[{"event":"HEALTH","handler":{"mode":"percent",)"
            R"("device-type":"keyboard","zone":"function-keys"}}]})");
  EXPECT_TRUE(GetAllTemplates({}).value.empty());
  // One template with unreadable event names fails the whole read: the result is an error with no
  // templates, not a partial list.
  Exec("update game_integration_templates set event_names = 'not json' where id = 1");
  auto broken = GetAllTemplates({272166914});
  EXPECT_FALSE(broken.ok());
  EXPECT_TRUE(broken.value.empty());

  auto presets = GetAllGameIntegrationPresets();
  ASSERT_TRUE(presets.ok());
  ASSERT_EQ(presets.value.size(), 1u);
  // Presets are grouped by event id; this is the id of the demo game's HEALTH event. operator[]
  // would add an empty entry for a missing key, so the size check below is what catches a wrong
  // id.
  const auto& health = presets.value["7b1d2e4f-8a35-4c9b-8d72-3f4a5b6c7d05"];
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(Json(health[1]).dump(), R"({"preset":"{\"mode\":\"color\",\"color\":{\"red\":255,\"green\":255,)"
                                    R"(\"blue\":255}}"})");
  // With the table gone the query fails. The error is printed to stdout in full, and the map comes
  // back empty.
  Exec("drop table game_integration_preset_bindings");
  ::testing::internal::CaptureStdout();
  auto failed = GetAllGameIntegrationPresets();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to fetch game integration presets from db: base::Error{message:\"no such table: "
            "game_integration_preset_bindings\"}\n");
  EXPECT_TRUE(failed.value.empty());
}

// Matching is case-sensitive on the whole string, and a device without types contains none.
TEST(GameRecordTest, ContainsDeviceTypeIsExact) {
  domains::GameIntegrationDevice d;
  EXPECT_FALSE(d.ContainsDeviceType("keyboard"));
  d.DeviceFileDeviceTypes = {"keyboard", "rgb-per-key-zones"};
  EXPECT_TRUE(d.ContainsDeviceType("keyboard"));
  EXPECT_FALSE(d.ContainsDeviceType("Keyboard"));
}

// Three connections let registrations from different threads overlap in the database, so the write
// lock and the unique indexes are put to the test.
class GameStoreConcurrencyTest : public GameStoreTest {
 protected:
  GameStoreConcurrencyTest() : GameStoreTest(3) {}

  // Runs f(0) to f(n-1) on n threads. The latch holds them until all have arrived, which makes
  // overlap likely. The index is captured by value because the loop variable changes; the rest is
  // captured by reference, which holds because the threads are joined before returning. One f is
  // shared by the threads, so it must tolerate concurrent calls.
  template <typename F>
  void RunTasks(int n, F f) {
    std::latch start(n);
    std::vector<std::thread> tasks;
    for (int i = 0; i < n; ++i) {
      tasks.emplace_back([&, i] {
        start.arrive_and_wait();
        f(i);
      });
    }
    for (auto& t : tasks) t.join();
  }
};

TEST_F(GameStoreConcurrencyTest, OneNewGameAndEventFromEightTasks) {
  // Sized up front so that each thread writes only its own element and needs no lock.
  std::vector<std::string> ids(8);
  RunTasks(8, [&](int i) {
    auto r = RegisterEvent("NEWGAME", "NEWEVENT", 0, 100);
    EXPECT_TRUE(r.ok()) << r.error.message();
    ids[i] = r.value.uid;
  });
  EXPECT_EQ(Count("select count(*) from game_integration_games where game_name = 'NEWGAME'"), 1);
  EXPECT_EQ(Events("NEWGAME"), 1);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

// 96 events leave room for four, so of eight concurrent new names four are stored and four
// refused. If counting and inserting were not under one write lock, several threads could see the
// same free place and the total could pass 100.
TEST_F(GameStoreConcurrencyTest, EightTasksCannotPassTheLimitTogether) {
  AddEvents("G", 96);
  // Atomic because refused threads increment it concurrently.
  std::atomic<int> refused{0};
  RunTasks(8, [&](int i) {
    auto r = RegisterEvent("G", "extra" + std::to_string(i), 0, 100);
    if (r.error.message() == "A maximum of 100 registered events is allowed per game") ++refused;
  });
  EXPECT_EQ(Events("G"), 100);
  EXPECT_EQ(refused.load(), 4);
}

}  // namespace
}  // namespace db
