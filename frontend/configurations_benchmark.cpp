// GET /device/(N)/configurations, the configuration page's read: the
// handler with the configuration model and the answer envelope, against
// the store's read of the same rows alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/gc.h"
#include "db/configuration.h"
#include "db/testdata/test_database.h"
#include "frontend/envelope.h"
#include "frontend/handlers.h"
#include "models/configuration/configuration.h"
#include "models/user/user.h"

namespace frontend {
namespace {

// Times two reads over identical data, each on its own Fixture, which makes a temporary database,
// a user, the rows and a configuration model before the timed loop starts. Both benchmarks ask for
// device 1 and check the size of what comes back, so that a broken setup does not pass for a fast
// read. The model is shared through SetModel, so Fixture keeps the one it replaces and its
// destructor puts that back.
constexpr int kConfigurations = 50;
constexpr int kBindingsEach = 40;

class Fixture {
 public:
  Fixture() {
    base::gc::Initialize();
    base::Result<std::int64_t> user = models::user::Initialize();
    if (!user.ok()) {
      error_ = user.error;
      return;
    }
    userId_ = user.value;
    const std::string owner = std::to_string(userId_);
    // One transaction holds the 50 configurations and their 50 * 40 = 2000 bindings, so the 2050
    // inserts are committed once instead of one by one.
    std::string sql = "BEGIN;";
    for (int c = 0; c < kConfigurations; ++c) {
      std::string id = "config-" + std::to_string(c);
      sql += "insert into configurations (id, device_id, user_id, name, settings) values ('" + id + "', 1, " + owner +
             ", 'C" + std::to_string(c) + "', '{\"cpi\":{\"stages\":[800,1600,3200]}}');";
      for (int b = 0; b < kBindingsEach; ++b) {
        sql += "insert into bindings (config_id, user_id, trigger_data, type, transparent_macro_data, "
               "playback_options_data) values ('" +
               id + "', " + owner + ", '{\"hidCode\":" + std::to_string(b) +
               ",\"page\":1,\"type\":2,\"direction\":1}', 'transparent_macro', '{\"hidCode\":30,\"page\":1,\"type\":2}', "
               "'{ \"type\": 0, \"num_repeat\": 1, \"repeat_delay\": 15}');";
      }
    }
    sql += "COMMIT;";
    error_ = db_.Exec(sql);
    previous_ = models::configuration::SetModel(models::configuration::MakeConfigurationModel());
  }
  ~Fixture() { models::configuration::SetModel(previous_); }
  // Opening the database and filling it can fail separately: db_ keeps its own error, error_ that
  // of the user or the inserts.
  bool ok() const { return db_.error().ok() && error_.ok(); }
  std::int64_t user() const { return userId_; }

 private:
  // Built before the constructor body runs, so the database is there when models::user::Initialize
  // is called.
  db::testing::TempDatabase db_{db::testing::DefaultSchema(false)};
  base::Error error_;
  std::int64_t userId_ = 0;
  std::shared_ptr<models::configuration::IConfigurationModel> previous_;
};

void BM_ConfigurationsRoute(benchmark::State& state) {
  Fixture fixture;
  // Skipping before the loop keeps its body from running at all.
  if (!fixture.ok()) state.SkipWithError("fixture");
  for (auto _ : state) {
    Answer answer = handleResponse(configurationsForDevice(1));
    if (answer.first.size() < 100000) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(answer);
  }
  // Counts bindings, not requests: 10 iterations make 10 * 50 * 40 = 20000 items.
  state.SetItemsProcessed(state.iterations() * kConfigurations * kBindingsEach);
}
BENCHMARK(BM_ConfigurationsRoute)->Unit(benchmark::kMicrosecond);

void BM_ConfigurationsStoreReadAlone(benchmark::State& state) {
  Fixture fixture;
  if (!fixture.ok()) state.SkipWithError("fixture");
  for (auto _ : state) {
    auto configs = db::ConfigurationsForDevice(1, fixture.user(), false);
    if (configs.value.size() != kConfigurations) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(configs);
  }
  state.SetItemsProcessed(state.iterations() * kConfigurations * kBindingsEach);
}
BENCHMARK(BM_ConfigurationsStoreReadAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace frontend
