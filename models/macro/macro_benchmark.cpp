// The macro bindings of a configuration as a deploy builds them, from a
// real SQLite file: 200 bindings of the three macro kinds (recorded macros
// of 20 events, transparent keys under each playback type, operating-system
// combinations). Items are bindings; the budget is 50 µs per binding.
#include <benchmark/benchmark.h>

#include <string>

#include "db/testdata/test_database.h"
#include "logger/recording_writer.h"
#include "models/macro/macro_model.h"

namespace models::macro {
namespace {

constexpr int kBindings = 200;

std::string RecordedEvents() {
  std::string events = "[";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) events += ",";
    events += R"({"type":2,"page":1,"code":)" + std::to_string(4 + i / 2) + R"(,"extraData":)" +
              std::to_string((i + 1) % 2) + R"(,"timestamp":)" + std::to_string(i * 15) + "}";
  }
  return events + "]";
}

class Fixture {
 public:
  Fixture() {
    const char* const osNames[] = {"copy", "paste", "capture_screen", "redo", "show_desktop", "nope"};
    std::string sql = "PRAGMA journal_mode=WAL; BEGIN;";
    sql += "insert into configurations (id, device_id, user_id, name) values ('bench', 1, 1, 'Bench');";
    for (int m = 0; m < 10; ++m) {
      sql += "insert into macros (id, user_id, name, events) values ('m" + std::to_string(m) + "', 1, 'M" +
             std::to_string(m) + "', '" + RecordedEvents() + "');";
    }
    for (int b = 0; b < kBindings; ++b) {
      const std::string trigger = R"({"hidCode":)" + std::to_string(b % 200) + R"(,"page":1,"type":2,"direction":1})";
      const std::string playback = R"({ "type": )" + std::to_string(b % 4) + R"(, "num_repeat": 1, "repeat_delay": 15})";
      std::string type, column, value;
      switch (b % 3) {
        case 0:
          type = "macro", column = "macro_id", value = "m" + std::to_string(b % 10);
          break;
        case 1:
          type = "transparent_macro", column = "transparent_macro_data",
          value = R"({"hidCode":)" + std::to_string(30 + b % 20) + R"(,"page":1,"type":)" +
                  std::to_string(b % 2 ? 2 : 8) + "}";
          break;
        default:
          type = "os_macro", column = "os_macro_type", value = osNames[(b / 3) % 6];
          if (value == "nope") --expected_;
      }
      sql += "insert into bindings (config_id, user_id, trigger_data, type, playback_options_data, " + column +
             ") values ('bench', 1, '" + trigger + "', '" + type + "', '" + playback + "', '" + value + "');";
    }
    sql += "COMMIT;";
    error_ = db_.Exec(sql);
  }
  bool ok() const { return db_.error().ok() && error_.ok(); }
  // The bindings that deploy: all but those naming no combination.
  std::size_t expected() const { return expected_; }

 private:
  db::testing::TempDatabase db_{db::testing::DefaultSchema()};
  base::Error error_;
  std::size_t expected_ = kBindings;
};

void BM_MacroBindingEventsForConfig(benchmark::State& state) {
  // As the service logs: errors only (without a filter every record would
  // go to the default console writer).
  logger::CloseAllFilters();
  logger::AddFilter("benchmark", logger::Level::kError, std::make_shared<logger::RecordingWriter>());
  Fixture fixture;
  if (!fixture.ok()) state.SkipWithError("fixture");
  for (auto _ : state) {
    auto list = MacroBindingEventsForConfig("bench");
    if (!list.ok() || list.value.size() != fixture.expected()) {
      state.SkipWithError(("wrong result: " + std::to_string(list.value.size()) + " " + list.error.message()).c_str());
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kBindings);
}
BENCHMARK(BM_MacroBindingEventsForConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace models::macro
