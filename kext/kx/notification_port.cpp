/*
 * A queue that hands results from posting threads to taking threads, oldest first, with one mutex
 * guarding the results and the drop count.
 */
#include "kext/kx/notification_port.h"

#include <atomic>
#include <utility>

namespace kext::kx {

namespace {

// Relaxed order is enough, as only the uniqueness of the number matters.
std::uint64_t NextPortId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

NotificationPort::NotificationPort(std::size_t capacity) : id_(NextPortId()), capacity_(capacity) {}

Ref<NotificationPort> NotificationPort::Create(std::size_t capacity) {
  return Ref<NotificationPort>::Adopt(new NotificationPort(capacity));
}

bool NotificationPort::Post(AsyncResult result) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Capacity 0 means no limit. A full port refuses the new result and keeps the old ones.
    if (capacity_ != 0 && results_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    results_.push_back(std::move(result));
  }
  // Notified after unlocking, so the woken thread need not wait for this one's lock.
  posted_.notify_one();
  return true;
}

std::uint64_t NotificationPort::dropped() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return dropped_;
}

std::optional<AsyncResult> NotificationPort::TryTake() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (results_.empty()) return std::nullopt;
  AsyncResult result = std::move(results_.front());
  results_.pop_front();
  return result;
}

AsyncResult NotificationPort::WaitTake() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The condition covers spurious wakeups and results posted before the wait began.
  posted_.wait(hold, [this] { return !results_.empty(); });
  AsyncResult result = std::move(results_.front());
  results_.pop_front();
  return result;
}

}  // namespace kext::kx
