// The cost of a device write beyond the report call itself: a 64-chunk
// stream of HID output reports with a throttle gap of 0, through the walk,
// the dispatch, the record lookup, the record's lock and the throttle, to a
// platform whose report call does nothing. BM_ReportCall is that call alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "devicelib/share/src/clock.h"
#include "devicelib/share/src/device_lib.h"
#include "devicelib/share/src/testing_chunks.h"

namespace devicelib {
namespace {

class NullConnection final : public hid::Connection {
 public:
  bool SetReport(hid::ReportType, uint8_t, const uint8_t* data, size_t length) override {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
    return true;
  }
  bool GetReport(hid::ReportType, uint8_t, uint8_t*, size_t*) override { return true; }
};

class NullInterface final : public hid::Interface {
 public:
  NullInterface() {
    props_.vendor_id = hid::kVendorId;
    props_.product_id = 0x1702;
    props_.usage_pairs = {{0xFFC0, 1}};
    props_.primary = {0xFFC0, 1};
    props_.max_input = props_.max_output = props_.max_feature = 65;
    props_.location_id = 1;
  }
  const hid::InterfaceProps& props() const override { return props_; }
  std::unique_ptr<hid::Connection> Open(hid::InputHandler) override { return std::make_unique<NullConnection>(); }

 private:
  hid::InterfaceProps props_;
};

class NullPlatform final : public hid::Platform {
 public:
  bool Start(hid::Watcher* watcher) override {
    watcher->Matched(std::make_shared<NullInterface>());
    return true;
  }
  void Stop() override {}
};

constexpr uint32_t kHandle = 0x1702u * 65536 + 1 + 0xFFC0;

void BM_WriteStream64(benchmark::State& state) {
  DeviceLib lib(RealClock());
  lib.Initialize(std::make_unique<NullPlatform>());
  DeviceConfig no_gap{0};
  lib.hid()->ConfigureDevice(kHandle, &no_gap);
  testing::Bytes report(65, 0xA5);
  report[0] = 0;
  testing::Bytes stream;
  for (int i = 0; i < 64; ++i) {
    testing::Bytes chunk = testing::MakeChunk(0, report);
    stream.insert(stream.end(), chunk.begin(), chunk.end());
  }
  for (auto _ : state) {
    uint32_t status = lib.Write(kHandle, kProtocolHid, stream.data(), static_cast<uint32_t>(stream.size()));
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["ns_per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 64, benchmark::Counter::kIsRate |
                                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriteStream64);

void BM_ReportCall(benchmark::State& state) {
  NullInterface interface;
  auto connection = interface.Open(nullptr);
  testing::Bytes report(64, 0xA5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(connection->SetReport(hid::ReportType::kOutput, 0, report.data(), report.size()));
  }
}
BENCHMARK(BM_ReportCall);

}  // namespace
}  // namespace devicelib
