// Declaring device descriptions: the small mouse of the tests, and a
// keyboard of the size real descriptions reach (a per-key lighting table,
// profiles derived from one another, macro and key-assignment tables), both
// read and evaluated, and evaluated alone from expressions read once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/gc.h"
#include "device/support/declarations.h"
#include "device/support/registration.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/reader.h"

namespace device::support {
namespace {

std::string KeyboardText();

// The collected heap grows to its working size before anything is timed;
// otherwise the first benchmark pays for the collections of a small heap.
void Setup() {
  static bool done = [] {
    base::gc::Initialize();
    ostrum::Initialize();
    RegisterLanguage({"/opt/zel3/install", "/nonexistent"});
    const std::string warm_up = KeyboardText();
    for (int i = 0; i < 200; ++i) (void)ostrum::ParseAndEvalAll(warm_up);
    return true;
  }();
  (void)done;
}

std::string MouseText() {
  std::filesystem::path path = std::filesystem::path(ZEL_PACKAGE_DIR) / "testdata" / "kestrel.device";
  return ostrum::ReadFile(path.string()).value;
}

// A keyboard: 110 keys with a colour each in two lighting layouts, four
// performance profiles derived from the first, 16 macro slots, key
// assignments with a field per key, and a handful of small reports.
std::string KeyboardText() {
  std::string text = "(device (list 974200001 974200002)\n  (usage-page 65280) (usage 1)\n";
  text += "  (init (write-log-if-debug-logging-enabled \"keyboard connected\"))\n";
  text += "  (struct color (field red uint8) (field green uint8) (field blue uint8))\n";
  text += "  (struct key-lighting (outgoing (field report-id uint8 (constant 20)) (field page uint8 (range 0 3))"
          " (field keys color (repeat 110))) (incoming (field report-id uint8) (field status uint8)"
          " (field keys color (repeat 110))))\n";
  text += "  (struct key-assignments (field report-id uint8 (constant 21))";
  for (int key = 0; key < 110; ++key) {
    text += " (field key-" + std::to_string(key) + " uint16 (range 0 1024))";
  }
  text += ")\n";
  text += "  (struct profile (common (field report-id uint8 (constant 30)) (field brightness uint8 (range 0 100))"
          " (field effect uint8 (values 0 1 2 3 4 5 6 7)) (field speed uint16 (range 1 1000))"
          " (field colors color (repeat 4)) (field name bytearray (size 32))))\n";
  for (int p = 2; p <= 4; ++p) {
    text += "  (derived-struct profile-" + std::to_string(p) + " profile (constant-replacement report-id " +
            std::to_string(29 + p) + "))\n";
  }
  text += "  (struct macro (field report-id uint8 (constant 40)) (field slot uint8 (range 0 15))"
          " (field length uint16 (range 0 480)) (field events bytearray (size 480)))\n";
  text += "  (struct macros (field slots macro (repeat 16)))\n";
  for (int r = 0; r < 8; ++r) {
    text += "  (struct report-" + std::to_string(r) + " (outgoing (field id uint8 (constant " + std::to_string(50 + r) +
            ")) (field value uint32 (excluding 100 200)) (field level float32))"
            " (incoming (fields-from-struct color) (field value uint32)))\n";
  }
  text += "  (struct device-name (field report-id uint8 (constant 60)) (field name varstring)))\n";
  return text;
}

void DeclareText(benchmark::State& state, const std::string& text) {
  Setup();
  for (auto _ : state) {
    base::Result<ostrum::Data*> result = ostrum::ParseAndEvalAll(text);
    if (result.error.failed()) {
      state.SkipWithError(result.error.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result.value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void EvaluateOnly(benchmark::State& state, const std::string& text) {
  Setup();
  base::Result<ostrum::CellVector> expressions = ostrum::ParseAll(text);
  if (expressions.error.failed()) {
    state.SkipWithError(expressions.error.message().c_str());
    return;
  }
  for (auto _ : state) {
    for (ostrum::Data* expression : expressions.value) {
      base::Result<ostrum::Data*> result = ostrum::Eval(expression, ostrum::Global);
      if (result.error.failed()) {
        state.SkipWithError(result.error.message().c_str());
        return;
      }
      benchmark::DoNotOptimize(result.value);
    }
  }
}

void BM_DeclareMouse(benchmark::State& state) { DeclareText(state, MouseText()); }
void BM_DeclareKeyboard(benchmark::State& state) { DeclareText(state, KeyboardText()); }
void BM_EvaluateKeyboardOnly(benchmark::State& state) { EvaluateOnly(state, KeyboardText()); }

BENCHMARK(BM_DeclareMouse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeclareKeyboard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvaluateKeyboardOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace device::support
