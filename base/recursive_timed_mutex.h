#ifndef ZEL_BASE_RECURSIVE_TIMED_MUTEX_H_
#define ZEL_BASE_RECURSIVE_TIMED_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace base {

// A recursive lock with a bounded wait, built on a mutex and a condition
// variable. std::recursive_timed_mutex waits through pthread_mutex_clocklock,
// which ThreadSanitizer (GCC 12) does not see, so every lock taken that way
// is reported as a race; a condition-variable wait it does see. The owner
// may lock again; each lock is paired with one unlock.
class RecursiveTimedMutex {
 public:
  RecursiveTimedMutex() = default;
  RecursiveTimedMutex(const RecursiveTimedMutex&) = delete;
  RecursiveTimedMutex& operator=(const RecursiveTimedMutex&) = delete;

  void lock() {
    std::unique_lock guard(mu_);
    const auto self = std::this_thread::get_id();
    released_.wait(guard, [&] { return depth_ == 0 || owner_ == self; });
    Take(self);
  }

  bool try_lock() {
    std::lock_guard guard(mu_);
    const auto self = std::this_thread::get_id();
    if (depth_ != 0 && owner_ != self) return false;
    Take(self);
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return try_lock_until(std::chrono::steady_clock::now() + timeout);
  }

  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(mu_);
    const auto self = std::this_thread::get_id();
    if (!released_.wait_until(guard, deadline, [&] { return depth_ == 0 || owner_ == self; })) return false;
    Take(self);
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mu_);
      if (--depth_ != 0) return;
      owner_ = std::thread::id();
    }
    released_.notify_one();
  }

 private:
  void Take(std::thread::id self) {
    owner_ = self;
    ++depth_;
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::thread::id owner_;
  std::size_t depth_ = 0;
};

}  // namespace base

#endif  // ZEL_BASE_RECURSIVE_TIMED_MUTEX_H_
