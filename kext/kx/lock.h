// The engine's lock: a plain mutual-exclusion lock, not recursive (a path
// that takes it twice deadlocks, which the engine's design rules out). It
// meets the standard's Lockable requirements, so std::lock_guard and
// std::unique_lock work with it.
#ifndef ZEL_KEXT_KX_LOCK_H_
#define ZEL_KEXT_KX_LOCK_H_

#include <mutex>

namespace kext::kx {

class Lock {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_LOCK_H_
