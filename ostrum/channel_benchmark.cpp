// Channel throughput: messages per second between two Lisp processes, over
// a rendezvous channel and a buffered one; round trips between a Lisp
// process and its caller; and the bare queue between two native threads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <thread>

#include "ostrum/channel.h"
#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"

namespace ostrum {
namespace {

constexpr int kMessages = 20000;

void RunOrFail(benchmark::State& state, std::string_view program, SymbolTableFrame* env) {
  base::Result<Data*> result = ParseAndEvalAllInEnvironment(program, env);
  if (!result.ok()) state.SkipWithError(result.error.message().c_str());
}

// A writer task and a reader task; the benchmark's thread only joins them.
void BM_ChannelBetweenTwoLispProcesses(benchmark::State& state) {
  Initialize();
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "bench");
  RunOrFail(state,
            "(define (produce p c n) (do ((i 0 (+ i 1))) ((== i n) (close-channel c)) (channel-write c i)))"
            "(define (consume p c) (do ((count 0 (+ count 1))) ((not (cadr (channel-read c))) count)))",
            env);
  std::string program = fmt::format(
      "(define c (make-channel {})) (define w (fork produce c {})) (define r (fork consume c)) (join w) (join r)",
      state.range(0), kMessages);
  for (auto _ : state) RunOrFail(state, program, env);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelBetweenTwoLispProcesses)->Arg(0)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A request goes to an echoing task and its answer comes back on a second
// channel: one round trip per message.
void BM_ChannelRoundTripWithALispProcess(benchmark::State& state) {
  Initialize();
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "bench");
  RunOrFail(state,
            "(define (echo p in out) (let ((got (channel-read in)))"
            "  (if (cadr got) (begin (channel-write out (car got)) (echo p in out)) 'closed)))",
            env);
  std::string program = fmt::format(
      "(define in (make-channel)) (define out (make-channel)) (define e (fork echo in out))"
      "(do ((i 0 (+ i 1))) ((== i {})) (channel-write in i) (channel-read out))"
      "(close-channel in) (join e)",
      kMessages / 4);
  for (auto _ : state) RunOrFail(state, program, env);
  state.SetItemsProcessed(state.iterations() * (kMessages / 4));
}
BENCHMARK(BM_ChannelRoundTripWithALispProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The queue alone, without evaluation.
void BM_NativeChannelBetweenTwoThreads(benchmark::State& state) {
  Initialize();
  Data* value = MakeIntegerCell(1);
  for (auto _ : state) {
    Channel* channel = base::gc::New<Channel>(state.range(0));
    std::thread writer = base::gc::StartThread([channel, value] {
      for (int i = 0; i < kMessages; ++i) channel->Write(value);
      channel->Close();
    });
    int count = 0;
    while (channel->Read().more) ++count;
    writer.join();
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_NativeChannelBetweenTwoThreads)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrum
