// A record posted on the command-binding channel, through the running
// executor's lookup among 1,000 user commands of a real SQLite file, to the
// device handler's PlayMacro (a text macro, the clipboard a double). The
// budget is 200 µs per record.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "db/testdata/test_database.h"
#include "logger/recording_writer.h"
#include "models/device/testing.h"
#include "utils/commandbindings/binding_execution/executor.h"

namespace utils::commandbindings::binding_execution {
namespace {

constexpr int kCommands = 1000;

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

// 1,000 text macros in the database and an executor over doubles.
class Fixture {
 public:
  Fixture() {
    // As the service logs: errors only (without a filter every record would
    // go to the default console writer).
    logger::CloseAllFilters();
    logger::AddFilter("benchmark", logger::Level::kError, std::make_shared<logger::RecordingWriter>());
    std::string sql = "BEGIN;";
    for (int i = 0; i < kCommands; ++i) {
      sql += "insert into zel_commands (id, user_id, command_type, params) values ('c" + std::to_string(i) +
             "', 1, 'text_macro', '{\"text\":\"gg wp\",\"delay\":5,\"preTextEvents\":[{\"type\":\"key\",\"code\":225}]}');";
    }
    sql += "COMMIT;";
    ok_ = db_.error().ok() && db_.Exec(sql).ok();
    Collaborators c;
    c.handler = [this]() -> ::device::IDeviceHandler& { return handler; };
    c.clipboard = &clipboard_;
    c.osMacros = &table_;
    c.clock = &SystemClock();
    executor = std::make_unique<Executor>(c, channel);
    mouse.VendorId = 0x1038;
    mouse.ProductId = 0xF001;
  }
  bool ok() const { return ok_; }
  // The n-th record, spread over the table: the last commands as often as
  // the first.
  CommandBindingChannelType Record(std::int64_t n) const { return {1 + (n * 7919) % kCommands, mouse}; }

  CountingHandler handler;
  base::Channel<CommandBindingChannelType> channel{kCommandBindingChannelSize};
  std::unique_ptr<Executor> executor;
  ::device::driver::DeviceInfo mouse;

 private:
  db::testing::TempDatabase db_{db::testing::DefaultSchema()};
  NullClipboard clipboard_;
  models::macro::linuxOSMacrosModel table_;
  bool ok_ = false;
};

void BM_PostedRecordToHandler(benchmark::State& state) {
  Fixture f;
  if (!f.ok()) state.SkipWithError("fixture");
  f.executor->Start();
  std::int64_t sent = 0;
  for (auto _ : state) {
    f.channel.Send(f.Record(sent++));
    std::unique_lock lock(f.handler.mu);
    f.handler.cv.wait(lock, [&] { return f.handler.played == sent; });
  }
  f.executor->Shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostedRecordToHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same work on the calling task, without the hand-over between tasks:
// what the loop itself costs per record.
void BM_ExecuteRecord(benchmark::State& state) {
  Fixture f;
  if (!f.ok()) state.SkipWithError("fixture");
  std::int64_t n = 0;
  for (auto _ : state) f.executor->Execute(f.Record(n++));
  if (f.handler.played != n) state.SkipWithError("not every record played");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace utils::commandbindings::binding_execution
