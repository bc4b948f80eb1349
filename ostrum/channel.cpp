// Channels and the channel family of primitives.
#include "ostrum/channel.h"

#include <fmt/format.h>

#include "ostrum/budget.h"
#include "ostrum/builtins.h"
#include "ostrum/error_report.h"
#include "ostrum/lists.h"
#include "ostrum/registry.h"

namespace ostrum {

// ---- Channel -------------------------------------------------------------------
//
// Invariants, under the mutex: readers wait only while the buffer is empty
// and no writer waits; writers wait only while the buffer is full (for
// capacity 0: always) and no reader waits. A waker notifies while it holds
// the mutex, so the waiter's record on its stack outlives the notification.

bool Channel::TakeLocked(Data** value) {
  // Buffered values are older than any value a waiting writer still holds, so they go first. With
  // capacity 2, buffer [1, 2] and a writer waiting with 3, the caller gets 1, the buffer becomes
  // [2, 3] and the writer is done.
  if (!buffer_.empty()) {
    *value = buffer_.front();
    buffer_.pop_front();
    if (!writers_.empty()) {
      // The freed room goes to the longest-waiting writer, keeping order.
      Waiter* writer = writers_.front();
      writers_.pop_front();
      buffer_.push_back(writer->value);
      writer->state = Waiter::State::Done;
      writer->wakeup.notify_one();
    }
    return true;
  }
  // With an empty buffer, a writer can be waiting only if the capacity is 0, so its value passes
  // straight from its record to the caller.
  if (!writers_.empty()) {
    Waiter* writer = writers_.front();
    writers_.pop_front();
    *value = writer->value;
    writer->state = Waiter::State::Done;
    writer->wakeup.notify_one();
    return true;
  }
  return false;
}

bool Channel::GiveLocked(Data* value) {
  // A waiting reader means the buffer is empty, so handing it the value directly overtakes
  // nothing.
  if (!readers_.empty()) {
    Waiter* reader = readers_.front();
    readers_.pop_front();
    reader->value = value;
    reader->state = Waiter::State::Done;
    reader->wakeup.notify_one();
    return true;
  }
  // For capacity 0 the test is 0 < 0, so a rendezvous channel never buffers and the caller has to
  // wait or give up.
  if (buffer_.size() < capacity_) {
    buffer_.push_back(value);
    return true;
  }
  return false;
}

bool Channel::WaitLocked(std::unique_lock<std::mutex>& lock, Waiter& self, Queue<Waiter*>& queue) {
  // The state decides, not the notification, so a spurious wakeup goes back to waiting.
  auto done = [&] { return self.state != Waiter::State::Waiting; };
  std::chrono::steady_clock::time_point deadline = BudgetDeadline();
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    self.wakeup.wait(lock, done);
    return true;
  }
  // At the deadline this returns the predicate's value with the mutex held again, so a record
  // served just in time counts as served and its value is not lost.
  if (self.wakeup.wait_until(lock, deadline, done)) return true;
  // The evaluation's time is up: the record leaves the queue before its
  // stack frame goes.
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    // A record left behind would later be popped by a waker, which would write into a dead frame.
    // It is still queued here, because wakers dequeue a record and change its state under one hold
    // of the mutex.
    if (*it == &self) {
      queue.erase(it);
      break;
    }
  }
  return false;
}

Channel::WriteOutcome Channel::Write(Data* value) {
  std::unique_lock lock(mutex_);
  // Checked before the value is offered, so a closed channel refuses it even when the buffer has
  // room.
  if (closed_) return WriteOutcome::Closed;
  if (GiveLocked(value)) return WriteOutcome::Written;
  Waiter self;
  self.value = value;
  // The mutex stays held from the failed GiveLocked until the wait releases it, so no reader can
  // come in between and miss this writer.
  writers_.push_back(&self);
  if (!WaitLocked(lock, self, writers_)) return WriteOutcome::WouldWait;
  return self.state == Waiter::State::Done ? WriteOutcome::Written : WriteOutcome::Closed;
}

Channel::WriteOutcome Channel::TryWrite(Data* value) {
  std::lock_guard lock(mutex_);
  if (closed_) return WriteOutcome::Closed;
  return GiveLocked(value) ? WriteOutcome::Written : WriteOutcome::WouldWait;
}

Channel::ReadOutcome Channel::Read() {
  std::unique_lock lock(mutex_);
  Data* value = nullptr;
  // Taking comes before the closed check, so values buffered before Close can still be read; only
  // a drained channel reports its end.
  if (TakeLocked(&value)) return {true, value, true};
  if (closed_) return {true, nullptr, false};
  Waiter self;
  readers_.push_back(&self);
  if (!WaitLocked(lock, self, readers_)) return {false, nullptr, true};
  if (self.state == Waiter::State::Done) return {true, self.value, true};
  return {true, nullptr, false};
}

Channel::ReadOutcome Channel::TryRead() {
  std::lock_guard lock(mutex_);
  Data* value = nullptr;
  if (TakeLocked(&value)) return {true, value, true};
  if (closed_) return {true, nullptr, false};
  return {false, nullptr, true};
}

bool Channel::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  closed_ = true;
  // By the invariants at most one of the two queues has entries. Waiting writers fail and their
  // values are dropped, while the buffer stays for later reads.
  for (Queue<Waiter*>* waiting : {&readers_, &writers_}) {
    for (Waiter* waiter : *waiting) {
      waiter->state = Waiter::State::Closed;
      waiter->wakeup.notify_one();
    }
    // Woken waiters cannot go on until the mutex is released, and by then no queue points at their
    // stack records.
    waiting->clear();
  }
  return true;
}

// The type name guards the cast. The primitives turn the null result for other values into their
// argument errors.
Channel* ChannelOf(const Data* d) {
  return ExtTypeOf(d) == kChannelType ? static_cast<Channel*>(ExtObjectOf(d)) : nullptr;
}

// The caller must have checked the range: the constructor casts to an unsigned size, so -1 would
// become an enormous capacity.
Data* MakeChannelCell(std::int64_t capacity) {
  return MakeExtObjectCell(kChannelType, base::gc::New<Channel>(capacity));
}

// ---- The primitives ------------------------------------------------------------

namespace {

using Result = base::Result<Data*>;

// The format is a parameter, not a compile-time constant, hence fmt::runtime; it may hold one
// placeholder, for the type name.
Result FailReceived(std::string_view format, const Data* received, SymbolTableFrame* env) {
  return Fail(fmt::format(fmt::runtime(format), ExtTypeOf(received)), env);
}

constexpr std::string_view kReadReceived = "<-channel expects an Channel object but received {}.";

Data* Nil() { return NewEmptyList(); }

}  // namespace

Result MakeChannelImpl(Data* args, SymbolTableFrame* env) {
  if (NilP(args)) return MakeChannelCell(0);
  Data* size = Car(args);
  if (TagOf(size) != IntegerType) {
    return Fail(fmt::format("make-channel expects an Integer as its second argument but received {}.",
                            TypeName(TagOf(size))),
                env);
  }
  std::int64_t capacity = size->integer;
  if (capacity < 0) return Fail(fmt::format("channel size needs to be positive; got {}.", capacity), env);
  // The limit itself is accepted: 16777216 passes and 16777217 fails.
  if (capacity > kMaxChannelCapacity) {
    return Fail(fmt::format("channel size is too big; got {}, max is {}.", capacity, kMaxChannelCapacity), env);
  }
  return MakeChannelCell(capacity);
}

Result ChannelWriteImpl(Data* args, SymbolTableFrame* env) {
  Channel* channel = ChannelOf(Car(args));
  if (channel == nullptr) {
    return FailReceived("channel<- expects an Channel object but received {}.", Car(args), env);
  }
  Channel::WriteOutcome outcome = channel->Write(Cadr(args));
  if (outcome == Channel::WriteOutcome::WouldWait) CheckBudget();  // the deadline cut the wait
  if (outcome == Channel::WriteOutcome::Closed) {
    return Fail("channel<- tried to write to a closed channel.", env);
  }
  return Nil();
}

Result ChannelReadImpl(Data* args, SymbolTableFrame* env) {
  Channel* channel = ChannelOf(Car(args));
  if (channel == nullptr) return FailReceived(kReadReceived, Car(args), env);
  Channel::ReadOutcome outcome = channel->Read();
  if (!outcome.read) CheckBudget();  // the deadline cut the wait
  // The flag tells the end of the channel from a written empty list: (() #f) against (() #t).
  if (!outcome.more) return InternalMakeList({Nil(), LispFalse});
  return InternalMakeList({outcome.value, LispTrue});
}

Result ChannelTryWriteImpl(Data* args, SymbolTableFrame* env) {
  Channel* channel = ChannelOf(Car(args));
  if (channel == nullptr) {
    return FailReceived("channel-try-write expects an Channel object but received {}.", Car(args), env);
  }
  // A try never waits, so there is no deadline to check. No room is an ordinary #f, but a closed
  // channel is an error.
  switch (channel->TryWrite(Cadr(args))) {
    case Channel::WriteOutcome::Written:
      return LispTrue;
    case Channel::WriteOutcome::WouldWait:
      return LispFalse;
    case Channel::WriteOutcome::Closed:
      break;
  }
  return Fail("channel-try-write tried to write to a closed channel.", env);
}

Result ChannelTryReadImpl(Data* args, SymbolTableFrame* env) {
  Channel* channel = ChannelOf(Car(args));
  if (channel == nullptr) return FailReceived(kReadReceived, Car(args), env);
  Channel::ReadOutcome outcome = channel->TryRead();
  // The list holds read, value and more: (#f () #t) for an open channel with nothing to take, (#t
  // () #f) for a closed and drained one, (#t v #t) for a value v.
  if (!outcome.read) return InternalMakeList({LispFalse, Nil(), LispTrue});
  if (!outcome.more) return InternalMakeList({LispTrue, Nil(), LispFalse});
  return InternalMakeList({LispTrue, outcome.value, LispTrue});
}

Result CloseChannelImpl(Data* args, SymbolTableFrame* env) {
  Channel* channel = ChannelOf(Car(args));
  if (channel == nullptr) return FailReceived(kReadReceived, Car(args), env);
  if (!channel->Close()) return Fail("channel-close tried to close a channel twice.", env);
  return Nil();
}

// The bodies take Car and Cadr of their arguments without checking the count, so they rely on
// these arity strings. With "0|1", make-channel must handle the empty list itself.
void RegisterChannelPrimitives() {
  MakePrimitiveFunction("make-channel", "0|1", MakeChannelImpl);
  MakePrimitiveFunction("channel-write", "2", ChannelWriteImpl);
  MakePrimitiveFunction("channel-read", "1", ChannelReadImpl);
  MakePrimitiveFunction("channel-try-write", "2", ChannelTryWriteImpl);
  MakePrimitiveFunction("channel-try-read", "1", ChannelTryReadImpl);
  MakePrimitiveFunction("close-channel", "1", CloseChannelImpl);
}

}  // namespace ostrum
