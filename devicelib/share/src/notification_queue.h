// The notification half of a driver port: a queue that a listener drains
// until it is woken for good.
#ifndef ZEL_DEVICELIB_SHARE_SRC_NOTIFICATION_QUEUE_H_
#define ZEL_DEVICELIB_SHARE_SRC_NOTIFICATION_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <mutex>

#include "devicelib/share/inc/driver_port.h"

namespace devicelib::driver {

class NotificationQueue {
 public:
  void Post(Notification notification) {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(std::move(notification));
    signal_.notify_all();
  }
  bool Next(Notification& out) {
    std::unique_lock<std::mutex> hold(mutex_);
    signal_.wait(hold, [this] { return woken_ || !queue_.empty(); });
    if (woken_) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  void Wake() {
    std::lock_guard<std::mutex> hold(mutex_);
    woken_ = true;
    signal_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  std::deque<Notification> queue_;
  bool woken_ = false;
};

}  // namespace devicelib::driver

#endif  // ZEL_DEVICELIB_SHARE_SRC_NOTIFICATION_QUEUE_H_
