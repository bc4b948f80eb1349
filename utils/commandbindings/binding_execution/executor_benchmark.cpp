// A record posted on the command-binding channel, through the running
// executor's lookup among 1,000 user commands of a real SQLite file, to the
// device handler's PlayMacro (a text macro, the clipboard a double). The
// budget is 200 µs per record.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "db/testdata/test_database.h"
#include "logger/recording_writer.h"
#include "models/device/testing.h"
#include "utils/commandbindings/binding_execution/executor.h"

namespace utils::commandbindings::binding_execution {
namespace {

constexpr int kCommands = 1000;

// As the service logs: errors only (without a filter every record would go
// to the default console writer).
void LogErrorsOnly() {
  logger::CloseAllFilters();
  logger::AddFilter("benchmark", logger::Level::kError, std::make_shared<logger::RecordingWriter>());
}

class CountingHandler : public models::device::testing::FakeHandler {
 public:
  base::Error PlayMacro(std::int64_t, const std::vector<::device::driver::DeviceEvent>&) override {
    std::lock_guard lock(mu);
    ++played;
    cv.notify_all();
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t played = 0;
};

class NullClipboard : public utils::IClipboard {
 public:
  base::Error SetClipboardText(std::string_view) override { return {}; }
};

void BM_PostedRecordToHandler(benchmark::State& state) {
  LogErrorsOnly();
  db::testing::TempDatabase db(db::testing::DefaultSchema());
  std::string sql = "BEGIN;";
  for (int i = 0; i < kCommands; ++i) {
    sql += "insert into zel_commands (id, user_id, command_type, params) values ('c" + std::to_string(i) +
           "', 1, 'text_macro', '{\"text\":\"gg wp\",\"delay\":5,\"preTextEvents\":[{\"type\":\"key\",\"code\":225}]}');";
  }
  sql += "COMMIT;";
  if (db.error().failed() || db.Exec(sql).failed()) state.SkipWithError("fixture");

  CountingHandler handler;
  NullClipboard clipboard;
  models::macro::linuxOSMacrosModel table;
  Collaborators c;
  c.handler = [&]() -> ::device::IDeviceHandler& { return handler; };
  c.clipboard = &clipboard;
  c.osMacros = &table;
  c.clock = &SystemClock();
  base::Channel<CommandBindingChannelType> channel(kCommandBindingChannelSize);
  Executor executor(c, channel);
  executor.Start();

  ::device::driver::DeviceInfo mouse;
  mouse.VendorId = 0x1038;
  mouse.ProductId = 0xF001;
  std::int64_t sent = 0;
  for (auto _ : state) {
    // Spread over the table: the last commands as often as the first.
    channel.Send({1 + (sent * 7919) % kCommands, mouse});
    ++sent;
    std::unique_lock lock(handler.mu);
    handler.cv.wait(lock, [&] { return handler.played == sent; });
  }
  executor.Shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostedRecordToHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same work on the calling task, without the hand-over between tasks:
// what the loop itself costs per record.
void BM_ExecuteRecord(benchmark::State& state) {
  LogErrorsOnly();
  db::testing::TempDatabase db(db::testing::DefaultSchema());
  std::string sql = "BEGIN;";
  for (int i = 0; i < kCommands; ++i) {
    sql += "insert into zel_commands (id, user_id, command_type, params) values ('c" + std::to_string(i) +
           "', 1, 'text_macro', '{\"text\":\"gg wp\",\"delay\":5}');";
  }
  sql += "COMMIT;";
  if (db.error().failed() || db.Exec(sql).failed()) state.SkipWithError("fixture");
  CountingHandler handler;
  NullClipboard clipboard;
  models::macro::linuxOSMacrosModel table;
  Collaborators c;
  c.handler = [&]() -> ::device::IDeviceHandler& { return handler; };
  c.clipboard = &clipboard;
  c.osMacros = &table;
  c.clock = &SystemClock();
  base::Channel<CommandBindingChannelType> channel(kCommandBindingChannelSize);
  Executor executor(c, channel);
  ::device::driver::DeviceInfo mouse;
  mouse.VendorId = 0x1038;
  mouse.ProductId = 0xF001;
  std::int64_t n = 0;
  for (auto _ : state) executor.Execute({1 + (n++ * 7919) % kCommands, mouse});
  if (handler.played != n) state.SkipWithError("not every record played");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace utils::commandbindings::binding_execution
