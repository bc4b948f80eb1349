// Settings of a keyboard's per-key lighting table (100 keys of red, green
// and blue: 300 fields, behind a report header) converted from JSON to
// packed bytes, as every deployment does; and the same for 300 members of
// one flat object, and the way back from bytes to JSON text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/gc.h"
#include "device/support/declarations.h"
#include "device/support/packing.h"
#include "device/support/registration.h"
#include "device/support/settings_json.h"
#include "device/support/validation.h"
#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/json.h"
#include "ostrum/lists.h"
#include "ostrum/reader.h"
#include "ostrum/symbols.h"

namespace device::support {
namespace packing_benchmark {

// Used for both the declaration and the JSON, so the settings always fill exactly the repeated
// elements.
constexpr int kKeys = 100;
constexpr int kFlatFields = 300;

// report-id and mode take bytes 0 and 1, so brightness aligns at 2 without padding and the keys
// start at 4, which makes 304 bytes in all.
std::string TableDevice() {
  return "(device 9800"
         " (struct rgb (field r uint8 (range 0 255)) (field g uint8 (range 0 255)) (field b uint8 (range 0 255)))"
         " (struct per-key (field report-id uint8 (constant 9)) (field mode uint8 (values 0 1 2))"
         "   (field brightness uint16 (range 0 1000))"
         "   (field keys rgb (repeat " + std::to_string(kKeys) + "))))";
}

// The values must stay inside the declared ranges, since the timed loops treat an invalid outcome
// as an error. The remainders by 256 see to that: key 99 gets r 99, g 693 % 256 = 181 and b 1287 %
// 256 = 7. report-id is left out because it is a constant.
std::string TableSettings() {
  std::string json = R"({"brightness":800,"mode":1,"keys":[)";
  for (int i = 0; i < kKeys; ++i) {
    if (i) json += ',';
    json += "{\"r\":" + std::to_string(i % 256) + ",\"g\":" + std::to_string((i * 7) % 256) +
            ",\"b\":" + std::to_string((i * 13) % 256) + "}";
  }
  return json + "]}";
}

std::string FlatDevice() {
  std::string text = "(device 9801 (struct flat";
  for (int i = 0; i < kFlatFields; ++i) text += " (field k" + std::to_string(i) + " uint8)";
  return text + "))";
}

// The names k0 to k299 must be those FlatDevice declares. Values wrap to fit a uint8, so k256
// holds 0 again.
std::string FlatSettings() {
  std::string json = "{";
  for (int i = 0; i < kFlatFields; ++i) {
    if (i) json += ',';
    json += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 256);
  }
  return json + "}";
}

// Finds the device by pid in the association list that `__DEVICES__` holds and gives its outgoing
// definition. Each result is used at once, so pid and name must be ones that Setup has declared.
ExpandedDeviceStructureDefinition* Declared(std::int64_t pid, std::string_view name) {
  ostrum::Data* devices = ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__"));
  DeviceDeclaration* device = UnwrapDeclaration(ostrum::Cdr(ostrum::Assoc(ostrum::MakeIntegerCell(pid), devices).value));
  return device->GetExpandedStructureNamed(name)->Outgoing;
}

void Setup() {
  // A static initializer runs once, so the devices are declared a single time however many
  // benchmarks call this. The collector and the interpreter come up first, then the device
  // language, and only then are the declarations evaluated.
  static bool done = [] {
    base::gc::Initialize();
    ostrum::Initialize();
    RegisterLanguage({"/opt/zel3/install", "/nonexistent"});
    (void)ostrum::ParseAndEvalAll(TableDevice());
    (void)ostrum::ParseAndEvalAll(FlatDevice());
    return true;
  }();
  (void)done;
}

// Fill, validate and pack, from settings already read into cells.
void Convert(benchmark::State& state, std::int64_t pid, std::string_view name, const std::string& json) {
  // Has to come before Declared, which looks in the global that the evaluated declarations fill.
  Setup();
  ExpandedDeviceStructureDefinition* definition = Declared(pid, name);
  // Parsed outside the loop, so the timing leaves reading out; the difference from ConvertText is
  // the cost of the JSON text.
  ostrum::Data* settings = ostrum::JsonStringToLisp(json).value;
  for (auto _ : state) {
    // Every round overwrites the same definition, and both later steps work on what this one
    // filled in.
    PopulateFromJson(definition, settings);
    ValidationOutcome outcome = Validate(definition);
    base::Result<std::vector<std::uint8_t>> bytes = ByteArray(definition);
    if (!outcome.valid || bytes.error.failed()) state.SkipWithError("conversion failed");
    // Keeps the compiler from dropping the packing as unused work.
    benchmark::DoNotOptimize(bytes.value.data());
  }
}

// The same from the JSON text, reading included.
void ConvertText(benchmark::State& state, std::int64_t pid, std::string_view name, const std::string& json) {
  Setup();
  ExpandedDeviceStructureDefinition* definition = Declared(pid, name);
  for (auto _ : state) {
    base::Result<ostrum::Data*> settings = ostrum::JsonStringToLisp(json);
    PopulateFromJson(definition, settings.value);
    ValidationOutcome outcome = Validate(definition);
    base::Result<std::vector<std::uint8_t>> bytes = ByteArray(definition);
    if (!outcome.valid || bytes.error.failed()) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(bytes.value.data());
  }
}

void BM_TableSettingsToBytes(benchmark::State& state) { Convert(state, 9800, "per-key", TableSettings()); }
void BM_TableJsonTextToBytes(benchmark::State& state) { ConvertText(state, 9800, "per-key", TableSettings()); }
void BM_FlatSettingsToBytes(benchmark::State& state) { Convert(state, 9801, "flat", FlatSettings()); }

void BM_TableBytesToJsonText(benchmark::State& state) {
  Setup();
  ExpandedDeviceStructureDefinition* definition = Declared(9800, "per-key");
  // ByteArray packs whatever the definition holds, so it must be filled first to give realistic
  // bytes.
  PopulateFromJson(definition, ostrum::JsonStringToLisp(TableSettings()).value);
  const std::vector<std::uint8_t> bytes = ByteArray(definition).value;
  for (auto _ : state) {
    // Reads back into the outgoing definition that packed the bytes, so the layouts are bound to
    // agree.
    base::Error error = PopulateFromBytes(definition, bytes);
    base::Result<std::string> text = JsonString(definition);
    if (error.failed() || text.error.failed()) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(text.value.data());
  }
}

// The unit changes only how times are reported.
BENCHMARK(BM_TableSettingsToBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableJsonTextToBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlatSettingsToBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableBytesToJsonText)->Unit(benchmark::kMicrosecond);

}  // namespace packing_benchmark
}  // namespace device::support
