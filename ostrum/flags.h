// Process-wide switches of the interactive loop, the debugger and tracing.
// They are meant for the one task that runs the interactive loop; they are
// atomic so that other tasks reading them stay well-defined.
#ifndef ZEL_OSTRUM_FLAGS_H_
#define ZEL_OSTRUM_FLAGS_H_

#include <atomic>
#include <cstdint>

#include "ostrum/data.h"

namespace ostrum {

namespace flags_internal {

// One bit per switch that makes the evaluator watch evaluations, set while
// that switch is on (a frame pointer: while it is set). Every evaluation
// asks whether anything watches: one load of this word answers it.
// (Hidden: the executables link this library statically, and every
// evaluation reads the word; a hidden symbol is reached without the GOT.)
extern std::atomic<std::uint32_t> watching [[gnu::visibility("hidden")]];
// Stores the switch's new value and its bit in `watching` together: the
// writers take turns, so the bit always ends as the last value stored says
// (set for true, or for a pointer that is not null). For bool,
// SymbolTableFrame* and Data* (flags.cpp).
template <typename T>
void StoreWatched(std::atomic<T>& flag, T value, std::uint32_t bit, std::memory_order order);
template <typename T>
T ExchangeWatched(std::atomic<T>& flag, T value, std::uint32_t bit, std::memory_order order);

}  // namespace flags_internal

// A switch whose state the evaluator reads through the `watching` word. It
// is read and written as a std::atomic<T>.
template <typename T, std::uint32_t kBit>
class WatchedFlag {
 public:
  constexpr WatchedFlag(T initial) : value_(initial) {}  // NOLINT: as std::atomic
  WatchedFlag(const WatchedFlag&) = delete;
  WatchedFlag& operator=(const WatchedFlag&) = delete;

  T load(std::memory_order order = std::memory_order_seq_cst) const { return value_.load(order); }
  operator T() const { return load(); }  // NOLINT: as std::atomic
  void store(T value, std::memory_order order = std::memory_order_seq_cst) {
    flags_internal::StoreWatched(value_, value, kBit, order);
  }
  T exchange(T value, std::memory_order order = std::memory_order_seq_cst) {
    return flags_internal::ExchangeWatched(value_, value, kBit, order);
  }
  T operator=(T value) {
    store(value);
    return value;
  }

 private:
  std::atomic<T> value_;
};

// (Hidden, as `watching`: the evaluator reads LispTrace and DebugReturnValue
// after every application.)
extern WatchedFlag<bool, 1> IsInteractive [[gnu::visibility("hidden")]];
extern WatchedFlag<bool, 2> LispTrace [[gnu::visibility("hidden")]];
extern std::atomic<bool> DebugTrace;
extern WatchedFlag<bool, 4> DebugSingleStep [[gnu::visibility("hidden")]];
extern std::atomic<bool> DebugOnError;
extern std::atomic<bool> DebugEvalInDebugRepl;
extern WatchedFlag<SymbolTableFrame*, 8> DebugCurrentFrame [[gnu::visibility("hidden")]];
extern std::atomic<SymbolTableFrame*> DebugErrorEnv;
// A value the debugger gives in place of the result of the application
// that completes next. While one is set the evaluator watches, so that it
// looks for it after an application only then.
extern WatchedFlag<Data*, 16> DebugReturnValue [[gnu::visibility("hidden")]];

// Whether anything watches evaluations (interactive bookkeeping, tracing,
// a debugger stop or return value): the switches above that are marked in
// `watching`.
inline bool AnythingWatches() { return flags_internal::watching.load(std::memory_order_relaxed) != 0; }

}  // namespace ostrum

#endif  // ZEL_OSTRUM_FLAGS_H_
