// Reading speed: a device description file, and a large source of mixed
// forms, through the tokenizer alone, the text entry point and the file
// reader.
#include <benchmark/benchmark.h>

#include <string>

#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/testing_input_file.h"

namespace ostrum {
namespace reader_benchmark {

// One declaration shaped like a device description: structures of fields
// with ranges, APIs with bytearray chunks, frames, strings and comments.
std::string DeviceDescription(int index) {
  // The index goes into the names and numbers so that declarations differ. For index 12 the first
  // two product ids read #x1120 and #x1121.
  std::string n = std::to_string(index);
  // Raw string literals keep the backslashes, so the escapes in the Lisp string near the end are
  // left for the tokenizer to process.
  return R"(;; Device )" + n + R"( -- settings structures and their APIs.
(device "Gaming Mouse )" + n + R"("
  (product-ids #x1)" + n + R"(0 #x1)" + n + R"(1 0x1A2B)
  (usage-page #xFF00) (usage 1)
  (struct led-zone
    (field red uint8 (range 0 255))
    (field green uint8 (range 0 255))
    (field blue uint8 (range 0 255)))
  (struct settings
    (outgoing
      (field cpi uint16 (range 100 16000) (values 400 800 1600 3200))
      (field polling-rate uint8 (values 1 2 4 8))
      (field lift-off float32 (range 0.5 3.0))
      (field zones led-zone (size 4))
      (field name varstring))
    (incoming (fields-from-struct settings)))
  (api set-settings
    (api-write [#x0E #x00 (cpi) (polling-rate) 255 #b1010 0]
               '(pause 10)
               `(report ,zones ,@(list 1 2 3))))
  (define (on-connect device)
    (let ((state {name: "mouse" cpi: 800 parent*: base-frame}))
      (if (> (cpi: state) 1600) (set-cpi! device -1) "ok \"quoted\" text\n"))))
)";
}

// Whole declarations are added until the size is reached, so the text never ends inside a form and
// is usually somewhat longer than asked for.
std::string TextOfSize(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += DeviceDescription(i);
  return text;
}

void Setup() { Initialize(); }

void BM_TokenizeOnly(benchmark::State& state) {
  Setup();
  const std::string text = TextOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Tokenizer tokenizer(text);
    std::size_t tokens = 0;
    // NextToken only looks at the current token; without ConsumeToken the loop would see the same
    // one for ever.
    while (tokenizer.NextToken().kind != EofToken) {
      tokenizer.ConsumeToken();
      ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
  }
  // Counts the real text length rather than the requested size, which TextOfSize may exceed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// 5 << 20 is 5,242,880 bytes.
BENCHMARK(BM_TokenizeOnly)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

void BM_ParseAll(benchmark::State& state) {
  Setup();
  const std::string text = TextOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    base::Result<CellVector> all = ParseAll(text);
    // A text that fails to parse marks the run as failed, so that the time of a partial read is
    // not taken for a result.
    if (all.error.failed()) state.SkipWithError(all.error.message().c_str());
    benchmark::DoNotOptimize(all.value.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// One device description file, and 5 MB of them.
BENCHMARK(BM_ParseAll)->Arg(2 << 10)->Arg(5 << 20)->Unit(benchmark::kMicrosecond);

// Pulls one object at a time through the file interface, where BM_ParseAll has the whole text in
// memory and collects the values in a vector.
void BM_ReadFromFile(benchmark::State& state) {
  Setup();
  const std::string text = TextOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Reading uses the file up, so each iteration needs a new one, and its construction is part of
    // the measured time.
    testing::MemoryInputFile file(text);
    std::size_t count = 0;
    for (;;) {
      base::Result<Data*> next = ParseObjectFromFileInEnv(&file, nullptr);
      // The end is recognised by the identity of the EofObject marker, not by a null value.
      if (next.error.failed() || next.value == EofObject) break;
      ++count;
    }
    // The reader's tokenizer for this file must be dropped while the file still exists: the next
    // iteration's file may well be placed at the same address.
    ForgetFileTokenizer(&file);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFromFile)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

}  // namespace reader_benchmark
}  // namespace ostrum
