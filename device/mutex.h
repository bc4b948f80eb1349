// The per-device deploy lock.
//
// Writes to one device must not overlap: a deploy clears and rewrites
// macros, command bindings and settings in several steps, a flash takes
// minutes, and reads expect their replies in order. Every device-handler
// operation runs its work through callDeviceSupport, which holds the lock of
// the device's connected product id for the whole operation.
#ifndef ZEL_DEVICE_MUTEX_H_
#define ZEL_DEVICE_MUTEX_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace device {

// A lock that hands itself to its waiters one at a time in the order they
// began to wait, and whose state can be read without waiting.
class Mutex {
 public:
  using Ticket = std::uint64_t;
  void Lock() { LockWith(Enqueue()); }
  // A place in the queue now, the lock later: LockWith waits for the turn.
  // Every ticket taken must be used, once.
  Ticket Enqueue();
  void LockWith(Ticket ticket);
  void Unlock();
  // A snapshot: true from the moment a holder took the lock until it starts
  // to give it back.
  bool IsLocked() const { return isLocked_.load(std::memory_order_acquire); }

 private:
  std::mutex m_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::atomic<bool> isLocked_{false};
};

// The product id's lock, made on first use; locks are never removed, so
// the reference stays valid for the life of the process.
Mutex& deviceMutexFor(std::int64_t pid);
// The product id's lock when one was ever made, else null.
Mutex* existingDeviceMutexFor(std::int64_t pid);

// Runs work under the product id's lock and under panic protection with the
// prefix "<name>: PID: <pid> ". Nothing runs while the admin switch is on
// (the lock is still taken and given back). Answers the failure the work
// raised, after it was logged, so internal callers can tell work that
// reached its end; the lock is always given back.
base::Error callDeviceSupport(std::int64_t pid, const std::function<void()>& work, std::string_view name);

// The part of callDeviceSupport inside the lock, for an operation that
// holds the lock across steps itself: the admin switch, then the work
// under panic protection.
base::Error runDeviceWork(std::int64_t pid, const std::function<void()>& work, std::string_view name);

// Registers `if-deploying` in the global Lisp environment.
void RegisterDeployLockPrimitives();

}  // namespace device

#endif  // ZEL_DEVICE_MUTEX_H_
