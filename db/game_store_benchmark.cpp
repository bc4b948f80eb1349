// The front end's game-event screen reads every visible game with its
// events and every handler of visible events; against a bare
// prepared-statement loop over the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "db/game_store.h"
#include "db/testdata/test_database.h"
#include "db_connector/db_connector.h"

namespace db {
namespace {

// The fixture's sizes. They fix the counts the benchmark checks: 20 games, 20 * 30 = 600 events
// and 600 * 3 = 1800 handlers.
constexpr int kGames = 20;
constexpr int kEventsEach = 30;
constexpr int kGameBindingsEach = 3;

// Fills a temporary database with one SQL script. The seeded events and games are deleted first,
// because any visible one left behind would break the exact counts checked in the timed loop.
class GameFixture {
 public:
  GameFixture() {
    // The journal mode is set before BEGIN because SQLite cannot switch to or from WAL inside a
    // transaction. The inserts share one transaction, which saves a commit per row.
    std::string sql = "PRAGMA journal_mode=WAL; BEGIN; delete from game_integration_registered_events;"
                      "delete from game_integration_games;";
    for (int g = 0; g < kGames; ++g) {
      std::string gid = "game-" + std::to_string(g);
      // The visibility flag is left to its column default here and for the events below. Both
      // measured reads return visible rows only, so a default of 0 would leave them empty.
      sql += "insert into game_integration_games (id, game_name, game_display_name) values ('" + gid + "', 'GAME" +
             std::to_string(g) + "', 'Game " + std::to_string(g) + "');";
      for (int e = 0; e < kEventsEach; ++e) {
        std::string eid = gid + "-event-" + std::to_string(e);
        sql += "insert into game_integration_registered_events (id, game_id, event, event_name_localization_key) "
               "values ('" +
               eid + "', '" + gid + "', 'EVENT" + std::to_string(e) + "', 'key." + std::to_string(e) + "');";
        for (int b = 0; b < kGameBindingsEach; ++b) {
          // The three bindings of an event differ only in product id, 0 to 2. They share user 1
          // and the same JSON, so handler rows have equal payload sizes.
          sql += "insert into game_integration_event_bindings (registered_event_id, level, json, user_id, product_id) "
                 "values ('" +
                 eid + "', 'user', '{\"mode\":\"color\",\"device-type\":\"keyboard\",\"zone\":\"all\"}', 1, " +
                 std::to_string(b) + ");";
        }
      }
    }
    sql += "COMMIT;";
    error_ = db_.Exec(sql);
  }
  // Covers both stages: opening the database with its schema, and running the fill script.
  bool ok() const { return db_.error().ok() && error_.ok(); }

 private:
  // Declared before error_ and built before the constructor body, which already needs an open
  // database to run the script.
  testing::TempDatabase db_{testing::DefaultSchema()};
  base::Error error_;
};

// Rows read per iteration: 20 + 600 + 1800 = 2420. Both benchmarks report this number, so their
// items per second compare directly.
constexpr int kRows = kGames + kGames * kEventsEach + kGames * kEventsEach * kGameBindingsEach;

void BM_VisibleEventsAndHandlers(benchmark::State& state) {
  GameFixture fixture;
  // An error set before the loop makes the benchmark library run no iterations, so a failed
  // fixture yields no timing.
  if (!fixture.ok()) state.SkipWithError("fixture");
  for (auto _ : state) {
    auto games = GetAllUserVisibleRegisteredEvents();
    auto handlers = GetAllHandlersForUserVisibleRegisteredEvents();
    // Keeps a failed or empty read from passing as a fast one. Events are not counted here, since
    // they arrive nested inside their games.
    if (games.value.size() != kGames || handlers.value.size() != kGames * kEventsEach * kGameBindingsEach) {
      state.SkipWithError("wrong result");
    }
    benchmark::DoNotOptimize(games);
    benchmark::DoNotOptimize(handlers);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_VisibleEventsAndHandlers)->Unit(benchmark::kMicrosecond);

// Copies a text column, turning SQL NULL into an empty string. The text is fetched before the byte
// count, so the count belongs to the UTF-8 form; passing the length also keeps embedded zero
// bytes.
std::string ColumnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

// The baseline: the statements are prepared once outside the timed loop, and iterations only step
// them and copy columns into the same record types the store returns.
void BM_BarePreparedGameLoop(benchmark::State& state) {
  GameFixture fixture;
  if (!fixture.ok()) state.SkipWithError("fixture");
  // The lease holds the connection that the three statements belong to. It outlives them, as they
  // are finalized before the function returns.
  db_connector::Lease lease = db_connector::Take();
  sqlite3* handle = lease->Handle().value;
  sqlite3_stmt* games = nullptr;
  sqlite3_stmt* events = nullptr;
  sqlite3_stmt* handlers = nullptr;
  sqlite3_prepare_v2(handle,
                     "select g.game_name, g.game_display_name, g.enabled, g.icon_color_id from "
                     "game_integration_games g where g.user_visible = 1",
                     -1, &games, nullptr);
  sqlite3_prepare_v2(handle,
                     "select g.game_name, re.id, re.event, re.event_name_localization_key, re.icon_id, re.min_value, "
                     "re.max_value, re.is_fancy from game_integration_registered_events re inner join "
                     "game_integration_games g on re.game_id = g.id where re.user_visible = 1 and g.user_visible = 1",
                     -1, &events, nullptr);
  sqlite3_prepare_v2(handle,
                     "select eb.level, g.game_name, re.event, eb.json from game_integration_event_bindings eb inner "
                     "join game_integration_registered_events re on eb.registered_event_id = re.id inner join "
                     "game_integration_games g on re.game_id = g.id where re.user_visible = 1",
                     -1, &handlers, nullptr);
  for (auto _ : state) {
    // Built inside the loop so that allocating and growing the results is timed, as it is for the
    // store's returned vectors.
    std::vector<domains::GameAndEventsWithDisplayKeys> g_out;
    std::vector<domains::EventWithDisplayKey> e_out;
    std::vector<domains::GameEvent> h_out;
    // Rewinds the statement so the next iteration reads from the first row; on a freshly prepared
    // statement it does nothing.
    sqlite3_reset(games);
    while (sqlite3_step(games) == SQLITE_ROW) {
      domains::GameAndEventsWithDisplayKeys g;
      // Column numbers follow the order of the select list, here and in the two loops below, so a
      // changed list needs changed numbers.
      g.Game = ColumnText(games, 0);
      g.GameDisplayName = ColumnText(games, 1);
      g.Enabled = sqlite3_column_int64(games, 2) == 1;
      g.GenericIconColorId = sqlite3_column_int64(games, 3);
      g_out.push_back(std::move(g));
    }
    sqlite3_reset(events);
    while (sqlite3_step(events) == SQLITE_ROW) {
      // Events stay in one flat list carrying their game's name. Grouping them under their games
      // is not part of the baseline.
      domains::EventWithDisplayKey e;
      e.Game = ColumnText(events, 0);
      e.EventId = ColumnText(events, 1);
      e.Event = ColumnText(events, 2);
      e.EventLocalizationKey = ColumnText(events, 3);
      e.IconId = sqlite3_column_int64(events, 4);
      e.MinValue = sqlite3_column_int64(events, 5);
      e.MaxValue = sqlite3_column_int64(events, 6);
      e.IsFancy = sqlite3_column_int64(events, 7);
      e_out.push_back(std::move(e));
    }
    sqlite3_reset(handlers);
    while (sqlite3_step(handlers) == SQLITE_ROW) {
      domains::GameEvent h;
      h.Level = ColumnText(handlers, 0);
      h.Game = ColumnText(handlers, 1);
      h.Event = ColumnText(handlers, 2);
      h.Data = ColumnText(handlers, 3);
      h_out.push_back(std::move(h));
    }
    benchmark::DoNotOptimize(g_out);
    benchmark::DoNotOptimize(e_out);
    benchmark::DoNotOptimize(h_out);
  }
  sqlite3_finalize(games);
  sqlite3_finalize(events);
  sqlite3_finalize(handlers);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BarePreparedGameLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace db
