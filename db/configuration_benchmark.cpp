// Reading a user's configurations of a device with their bindings (the
// configuration page and every deploy), against a bare prepared-statement
// loop over the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "db/configuration.h"
#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "db_connector/db_connector.h"

namespace db {
namespace {

// Times ConfigurationsForDevice, which loads a user's configurations together with their bindings,
// against a hand-written loop that fetches the same rows through raw SQLite statements. Each
// benchmark first builds its own Fixture database outside the timed loop, then reads the same 50
// configurations of 40 bindings on every iteration. Both report bindings read as items, so their
// rates compare directly, and the gap between them is the cost of the layer above SQLite.
constexpr int kConfigurations = 50;
constexpr int kBindingsEach = 40;

class Fixture {
 public:
  Fixture() {
    std::string sql = "PRAGMA journal_mode=WAL; BEGIN;";
    for (int c = 0; c < kConfigurations; ++c) {
      std::string id = "config-" + std::to_string(c);
      sql += "insert into configurations (id, device_id, user_id, name, settings) values ('" + id + "', 1, 1, 'C" +
             std::to_string(c) + "', '{\"cpi\":{\"stages\":[800,1600,3200]}}');";
      for (int b = 0; b < kBindingsEach; ++b) {
        sql += "insert into bindings (config_id, user_id, trigger_data, type, transparent_macro_data, "
               "playback_options_data) values ('" +
               id + "', 1, '{\"hidCode\":" + std::to_string(b) +
               ",\"page\":1,\"type\":2,\"direction\":1}', 'transparent_macro', '{\"hidCode\":30,\"page\":1,\"type\":2}', "
               "'{ \"type\": 0, \"num_repeat\": 1, \"repeat_delay\": 15}');";
      }
    }
    sql += "COMMIT;";
    error_ = db_.Exec(sql);
  }
  // Covers both steps: creating the database with its schema, and the script that fills it.
  bool ok() const { return db_.error().ok() && error_.ok(); }

 private:
  // The benchmarks are not handed this object; they reach its database through db_connector, so
  // the fixture has to outlive the timed loop.
  testing::TempDatabase db_{testing::DefaultSchema()};
  base::Error error_;
};

void BM_ConfigurationsForDevice(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.ok()) state.SkipWithError("fixture");
  for (auto _ : state) {
    // The last argument leaves deleted configurations out, matching is_deleted = 0 in the bare
    // loop.
    auto configs = ConfigurationsForDevice(1, 1, false);
    // The count is compared first, so value[0] is only touched when there are 50 results.
    if (configs.value.size() != kConfigurations || configs.value[0].Bindings->size() != kBindingsEach) {
      state.SkipWithError("wrong result");
    }
    benchmark::DoNotOptimize(configs);
  }
  // One item is one binding: 50 * 40 = 2000 per iteration.
  state.SetItemsProcessed(state.iterations() * kConfigurations * kBindingsEach);
}
BENCHMARK(BM_ConfigurationsForDevice)->Unit(benchmark::kMicrosecond);

// A NULL column arrives as a null pointer with a byte count of 0 and becomes an empty string. The
// text is fetched before the length because fetching may convert the value, and the count has to
// describe the converted text.
std::string Text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

// The same rows through statements prepared once, read column by column
// into the same records: what any implementation has to pay.
void BM_BarePreparedLoop(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.ok()) state.SkipWithError("fixture");
  // The lease keeps the connection for the whole function. Both statements belong to its handle,
  // so they are finalized before it goes out of scope.
  db_connector::Lease lease = db_connector::Take();
  sqlite3* handle = lease->Handle().value;
  sqlite3_stmt* configs = nullptr;
  sqlite3_stmt* bindings = nullptr;
  // The order of this select list is the column index used by the reads below; adding or moving a
  // column here shifts those numbers.
  sqlite3_prepare_v2(handle,
                     "select id, device_id, name, active, settings, undeployedsettings, last_deployed, mutable, "
                     "cloud_last_updated_at, is_deleted, on_deploy_zel_command_id, "
                     "config_page_modal_localization_key from configurations where device_id = ? and user_id = ? and "
                     "is_deleted = 0",
                     -1, &configs, nullptr);
  sqlite3_prepare_v2(handle,
                     "select id, config_id, trigger_data, type, macro_id, zel_command_id, transparent_macro_data, "
                     "playback_options_data, os_macro_type, is_passthrough from bindings where config_id = ?",
                     -1, &bindings, nullptr);
  for (auto _ : state) {
    std::vector<domains::Configuration> out;
    // A statement that has been stepped refuses new bindings until it is reset, so the reset comes
    // before the bind calls. On the first pass it has no effect.
    sqlite3_reset(configs);
    sqlite3_bind_int64(configs, 1, 1);
    sqlite3_bind_int64(configs, 2, 1);
    while (sqlite3_step(configs) == SQLITE_ROW) {
      domains::Configuration c;
      c.Id = Text(configs, 0);
      c.DeviceId = sqlite3_column_int64(configs, 1);
      c.Name = Text(configs, 2);
      c.Active = sqlite3_column_int64(configs, 3);
      c.Settings = Text(configs, 4);
      c.UndeployedSettings = Text(configs, 5);
      c.LastDeployed = sqlite3_column_int64(configs, 6);
      c.Mutable = sqlite3_column_int64(configs, 7);
      c.CloudLastUpdatedAt = Text(configs, 8);
      c.IsDeleted = sqlite3_column_int64(configs, 9);
      c.OnDeployZelCommandId = Text(configs, 10);
      c.ConfigPageModalLocalizationKey = Text(configs, 11);
      out.push_back(std::move(c));
    }
    // Bindings take a second pass with one query per configuration, which makes 1 + 50 = 51
    // queries an iteration.
    for (auto& c : out) {
      sqlite3_reset(bindings);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the id, and -1 makes it read up to the
      // terminating zero.
      sqlite3_bind_text(bindings, 1, c.Id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(bindings) == SQLITE_ROW) {
        domains::Binding b;
        b.Id = sqlite3_column_int64(bindings, 0);
        b.ConfigId = Text(bindings, 1);
        b.TriggerData = Text(bindings, 2);
        b.Type = Text(bindings, 3);
        b.MacroId = Text(bindings, 4);
        b.ZelCommandId = Text(bindings, 5);
        b.TransparentMacroData = Text(bindings, 6);
        b.PlaybackOptionsData = Text(bindings, 7);
        b.OSMacroType = Text(bindings, 8);
        // Just the integer 1 counts as true; a NULL reads as 0 and gives false.
        b.IsPassthrough = sqlite3_column_int64(bindings, 9) == 1;
        c.Bindings->push_back(std::move(b));
      }
    }
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(configs);
  sqlite3_finalize(bindings);
  state.SetItemsProcessed(state.iterations() * kConfigurations * kBindingsEach);
}
BENCHMARK(BM_BarePreparedLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace db
