// A callback slot that changes atomically: once Set returns, the callback it
// replaced is not running on another thread and will not be called again.
// A callback may clear or replace its own slot while it runs (Set then does
// not wait for the caller itself).
#ifndef ZEL_DEVICELIB_SHARE_SRC_CALLBACK_SLOT_H_
#define ZEL_DEVICELIB_SHARE_SRC_CALLBACK_SLOT_H_

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace devicelib {

template <typename Fn>
class CallbackSlot {
 public:
  void Set(Fn callback) {
    std::unique_lock<std::mutex> hold(mutex_);
    callback_ = callback;
    std::thread::id self = std::this_thread::get_id();
    idle_.wait(hold, [&] {
      return std::all_of(running_.begin(), running_.end(), [&](std::thread::id id) { return id == self; });
    });
  }

  Fn Get() {
    std::lock_guard<std::mutex> hold(mutex_);
    return callback_;
  }

  // Calls the callback, if set; answers whether it was.
  template <typename... Args>
  bool Call(Args... args) {
    Fn callback;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      callback = callback_;
      if (callback == nullptr) return false;
      running_.push_back(std::this_thread::get_id());
    }
    callback(args...);
    // Notified under the lock: a Set waiting for this call may destroy the
    // slot as soon as it returns.
    std::lock_guard<std::mutex> hold(mutex_);
    running_.erase(std::find(running_.begin(), running_.end(), std::this_thread::get_id()));
    idle_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  Fn callback_ = nullptr;
  std::vector<std::thread::id> running_;
};

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_CALLBACK_SLOT_H_
