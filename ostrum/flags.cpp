/*
 * Defines the process-wide switches and the word of bits that tells the evaluator whether a
 * watched one is on. Writes to a watched switch go through StoreWatched or ExchangeWatched, which
 * change the switch and then its bit under one mutex. Readers take no lock, so they may briefly
 * see the switch changed and the bit not yet. The plain std::atomic switches leave the word alone,
 * so turning one on does not make AnythingWatches true.
 */
#include "ostrum/flags.h"

#include <mutex>

namespace ostrum {

namespace flags_internal {

std::atomic<std::uint32_t> watching [[gnu::visibility("hidden")]]{0};

namespace {

// The writers of the watched switches, one at a time: a switch and its bit
// change together.
std::mutex& WritersTurn() {
  // Allocated once and not deleted, so writers can still lock it during static destruction.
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

template <typename T>
void StoreWatched(std::atomic<T>& flag, T value, std::uint32_t bit, std::memory_order order) {
  std::lock_guard turn(WritersTurn());
  flag.store(value, order);
  // T{} is false or null: storing nullptr in DebugCurrentFrame clears bit 8 and leaves the others.
  Mark(bit, value != T{});
}

template <typename T>
T ExchangeWatched(std::atomic<T>& flag, T value, std::uint32_t bit, std::memory_order order) {
  std::lock_guard turn(WritersTurn());
  T previous = flag.exchange(value, order);
  Mark(bit, value != T{});
  return previous;
}

// The template bodies are visible only here, so a WatchedFlag of another type needs its own pair
// of instantiations to link.
template void StoreWatched(std::atomic<bool>&, bool, std::uint32_t, std::memory_order);
template bool ExchangeWatched(std::atomic<bool>&, bool, std::uint32_t, std::memory_order);
template void StoreWatched(std::atomic<SymbolTableFrame*>&, SymbolTableFrame*, std::uint32_t, std::memory_order);
template SymbolTableFrame* ExchangeWatched(std::atomic<SymbolTableFrame*>&, SymbolTableFrame*, std::uint32_t,
                                           std::memory_order);
template void StoreWatched(std::atomic<Data*>&, Data*, std::uint32_t, std::memory_order);
template Data* ExchangeWatched(std::atomic<Data*>&, Data*, std::uint32_t, std::memory_order);

}  // namespace flags_internal

WatchedFlag<bool, 1> IsInteractive [[gnu::visibility("hidden")]]{false};
WatchedFlag<bool, 2> LispTrace [[gnu::visibility("hidden")]]{false};
std::atomic<bool> DebugTrace{false};
WatchedFlag<bool, 4> DebugSingleStep [[gnu::visibility("hidden")]]{false};
std::atomic<bool> DebugOnError{false};
std::atomic<bool> DebugEvalInDebugRepl{false};
WatchedFlag<SymbolTableFrame*, 8> DebugCurrentFrame [[gnu::visibility("hidden")]]{nullptr};
std::atomic<SymbolTableFrame*> DebugErrorEnv{nullptr};
WatchedFlag<Data*, 16> DebugReturnValue [[gnu::visibility("hidden")]]{nullptr};

}  // namespace ostrum
