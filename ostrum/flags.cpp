#include "ostrum/flags.h"

#include <mutex>

namespace ostrum {

namespace flags_internal {

std::atomic<std::uint32_t> watching{0};

namespace {

// The writers of the watched switches, one at a time: a switch and its bit
// change together.
std::mutex& WritersTurn() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

void Mark(std::uint32_t bit, bool on) {
  if (on) {
    watching.fetch_or(bit, std::memory_order_seq_cst);
  } else {
    watching.fetch_and(~bit, std::memory_order_seq_cst);
  }
}

}  // namespace

void StoreWatched(std::atomic<bool>& flag, bool value, std::uint32_t bit, std::memory_order order) {
  std::lock_guard turn(WritersTurn());
  flag.store(value, order);
  Mark(bit, value);
}

bool ExchangeWatched(std::atomic<bool>& flag, bool value, std::uint32_t bit, std::memory_order order) {
  std::lock_guard turn(WritersTurn());
  bool previous = flag.exchange(value, order);
  Mark(bit, value);
  return previous;
}

void StoreWatched(std::atomic<SymbolTableFrame*>& flag, SymbolTableFrame* value, std::uint32_t bit,
                  std::memory_order order) {
  std::lock_guard turn(WritersTurn());
  flag.store(value, order);
  Mark(bit, value != nullptr);
}

SymbolTableFrame* ExchangeWatched(std::atomic<SymbolTableFrame*>& flag, SymbolTableFrame* value,
                                  std::uint32_t bit, std::memory_order order) {
  std::lock_guard turn(WritersTurn());
  SymbolTableFrame* previous = flag.exchange(value, order);
  Mark(bit, value != nullptr);
  return previous;
}

}  // namespace flags_internal

WatchedFlag<bool, 1> IsInteractive{false};
WatchedFlag<bool, 2> LispTrace{false};
std::atomic<bool> DebugTrace{false};
WatchedFlag<bool, 4> DebugSingleStep{false};
std::atomic<bool> DebugOnError{false};
std::atomic<bool> DebugEvalInDebugRepl{false};
WatchedFlag<SymbolTableFrame*, 8> DebugCurrentFrame{nullptr};
std::atomic<SymbolTableFrame*> DebugErrorEnv{nullptr};
std::atomic<Data*> DebugReturnValue{nullptr};

}  // namespace ostrum
