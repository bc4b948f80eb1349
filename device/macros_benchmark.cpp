// Building and serialising the macro records of a deployment: 100 macros
// of 50 steps, from their stored JSON to one chunk stream.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "device/macros.h"

namespace device {
namespace {

// All macros share one event text, so the stored JSON differs between bindings only in the
// trigger's hidCode, which wraps after 26 macros: macro 26 gets code 4 again.
std::vector<domains::MacroBindingWithEvents> Bindings(int macros, int steps) {
  std::string events = "[";
  for (int i = 0; i < steps; ++i) {
    if (i != 0) events += ",";
    // Codes stay within 4 to 29, and the timestamps run 1000, 1037, 1074.
    events += R"({"type":2,"page":7,"code":)" + std::to_string(4 + i % 26) + R"(,"extraData":)" +
              std::to_string(i % 2) + R"(,"timestamp":)" + std::to_string(1000 + 37 * i) + "}";
  }
  events += "]";
  std::vector<domains::MacroBindingWithEvents> bindings;
  for (int m = 0; m < macros; ++m) {
    // Playback type 1 appends a delay and a repeat step, so 50 stored steps become 52 and each
    // record takes 20 + 8 * 52 = 436 bytes.
    bindings.push_back({R"({"hidCode":)" + std::to_string(4 + m % 26) + R"(,"page":7,"type":2,"direction":1})",
                        R"({"type":1,"num_repeat":3,"repeat_delay":15})", events, false});
  }
  return bindings;
}

void BM_BuildAndSerializeMacros(benchmark::State& state) {
  // Made outside the timed loop, so building the JSON text is not measured.
  std::vector<domains::MacroBindingWithEvents> bindings = Bindings(100, 50);
  for (auto _ : state) {
    base::Result<Records> records = createSerializableMacros(bindings, kAddMacroChunk);
    utils::Bytes bytes = utils::Serialize(records.value);
    benchmark::DoNotOptimize(bytes.data());
  }
  // The 100 must match the macro count passed to Bindings, or the reported rate is wrong.
  state.SetItemsProcessed(state.iterations() * 100);  // macros
}
BENCHMARK(BM_BuildAndSerializeMacros)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace device
