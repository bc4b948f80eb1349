// JSON to Lisp and back for a document of game-event size (about 100 KB):
// reading into frames (the game-event path), into association lists (device
// settings), and writing frames back.
#include <benchmark/benchmark.h>

#include <string>

#include "ostrum/interpreter.h"
#include "ostrum/json.h"

namespace ostrum {
namespace {

// A game's state as games post it: nested objects of players, positions,
// inventories and flags; numbers both integral and fractional.
std::string GameEventDocument(std::size_t target_bytes) {
  std::string players;
  // The length is tested before each append and covers the player text alone, so the finished
  // document exceeds target_bytes by up to one player plus the wrapper text; a target of 0 gives
  // an empty allplayers array.
  for (int i = 0; players.size() < target_bytes; ++i) {
    if (i > 0) players += ",";
    std::string n = std::to_string(i);
    // Literal text joined to the digits makes the fractions: for i = 15, armor is 105 % 100 = 5
    // and reads 5.5, x reads 15.25 and y reads -15.75. The values 0.0 and 1e3 have no fractional
    // part, so they become Integers despite their spelling.
    players += R"({"name":"player )" + n + R"(","team":")" + (i % 2 ? "red" : "blue") + R"(","health":)" +
               std::to_string(i % 101) + R"(,"armor":)" + std::to_string((i * 7) % 100) + R"(.5,"position":{"x":)" +
               n + R"(.25,"y":-)" + n + R"(.75,"z":0.0},"alive":)" + (i % 3 ? "true" : "false") +
               R"(,"weapons":[{"id":"ak47","ammo":30,"reserve":90},{"id":"knife","ammo":null}],)"
               R"("stats":{"kills":)" + n + R"(,"deaths":3,"score":1e3,"mvps":[1,2,3]}})";
  }
  return R"({"provider":{"name":"game","appid":730,"version":13757},"map":{"name":"de_dust2","round":12},)"
         R"("allplayers":[)" + players + "]}";
}

const std::string& Document() {
  // Built on the first call only; the benchmarks call this ahead of their timed loops, so building
  // the text is not measured.
  static const std::string document = GameEventDocument(100 * 1024);
  return document;
}

void BM_JsonToFrames(benchmark::State& state) {
  Initialize();
  const std::string& text = Document();
  // DoNotOptimize keeps the compiler from discarding a result that nothing reads.
  for (auto _ : state) benchmark::DoNotOptimize(JsonStringToLispWithFramesOrError(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToFrames)->Unit(benchmark::kMicrosecond);

void BM_JsonToAlist(benchmark::State& state) {
  Initialize();
  const std::string& text = Document();
  for (auto _ : state) benchmark::DoNotOptimize(JsonStringToLisp(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToAlist)->Unit(benchmark::kMicrosecond);

void BM_FramesToJson(benchmark::State& state) {
  Initialize();
  Data* frames = JsonStringToLispWithFramesOrError(Document()).value;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = LispWithFramesToJsonString(frames);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Counts the text written, not the text read: the lengths differ, since 1e3 comes out as 1000
  // and 0.0 as 0.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FramesToJson)->Unit(benchmark::kMicrosecond);

void BM_RoundTrip(benchmark::State& state) {
  Initialize();
  const std::string& text = Document();
  for (auto _ : state) {
    Data* frames = JsonStringToLispWithFramesOrError(text).value;
    benchmark::DoNotOptimize(LispWithFramesToJsonString(frames));
  }
  // Each pass reads and writes, yet only the input length is counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrum
