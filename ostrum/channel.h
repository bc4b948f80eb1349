// Channels: first-in, first-out queues of cells between tasks, with a fixed
// capacity (0: a writer waits for a reader to take its value), waiting and
// trying forms of read and write, and a close that wakes every waiter.
//
// A channel lives in collected memory (Ext Object "Channel"). Waiting tasks
// queue up in order; a waiter's record lives on its own stack (scanned by
// the collector), and the buffer and queues use collected-memory
// containers, so nothing in the channel needs a destructor.
//
// Thread-safety: every operation may be called from any number of tasks at
// once; one mutex per channel orders them.
#ifndef ZEL_OSTRUM_CHANNEL_H_
#define ZEL_OSTRUM_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

inline constexpr std::string_view kChannelType = "Channel";

// The largest capacity make-channel accepts. The buffer grows as values
// arrive, so a large capacity costs nothing until it is used.
inline constexpr std::int64_t kMaxChannelCapacity = std::int64_t{1} << 24;

class Channel {
 public:
  explicit Channel(std::int64_t capacity) : capacity_(static_cast<std::size_t>(capacity)) {}

  enum class WriteOutcome { Written, WouldWait, Closed };
  struct ReadOutcome {
    bool read;   // a value was taken, or the channel is closed and empty
    Data* value;
    bool more;   // false once the channel is closed and empty
  };

  // Waits until a reader takes the value (capacity 0) or there is room;
  // Closed when the channel is closed before or during the wait. The wait
  // ends at the calling task's budget deadline (budget.h): WouldWait then.
  WriteOutcome Write(Data* value);
  // Written when the value could be handed over without waiting.
  WriteOutcome TryWrite(Data* value);
  // Waits for a value, or for the channel to be closed and empty; read is
  // false when the calling task's budget deadline ended the wait.
  ReadOutcome Read();
  // Never waits; read is false when no value was available on an open
  // channel.
  ReadOutcome TryRead();
  // False when the channel was closed already.
  bool Close();

  std::size_t Capacity() const { return capacity_; }

 private:
  // A blocked reader or writer; lives on the waiting task's stack.
  struct Waiter {
    Data* value = nullptr;
    enum class State { Waiting, Done, Closed } state = State::Waiting;
    std::condition_variable wakeup;
  };
  template <typename T>
  using Queue = std::deque<T, base::gc::Allocator<T>>;

  // Takes a value if one is there without waiting; caller holds the lock.
  bool TakeLocked(Data** value);
  // Waits for the record to be served; false (the record taken out of
  // the queue) when the calling task's budget deadline comes first.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, Waiter& self, Queue<Waiter*>& queue);
  // Hands the value over if that needs no waiting; caller holds the lock.
  bool GiveLocked(Data* value);

  const std::size_t capacity_;
  std::mutex mutex_;
  bool closed_ = false;
  Queue<Data*> buffer_;
  Queue<Waiter*> readers_;
  Queue<Waiter*> writers_;
};

Channel* ChannelOf(const Data* d);
Data* MakeChannelCell(std::int64_t capacity);

// ---- The primitive bodies of the channel family --------------------------------

base::Result<Data*> MakeChannelImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ChannelWriteImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ChannelReadImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ChannelTryWriteImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ChannelTryReadImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> CloseChannelImpl(Data* args, SymbolTableFrame* env);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_CHANNEL_H_
