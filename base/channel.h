// A channel between tasks: values sent by some tasks are received, once
// each and in send order, by others.
//
// Channel<T>(0) is unbuffered: Send returns only when a receiver has taken
// the value (a hand-over). Channel<T>(n) holds up to n values: Send waits
// only while it is full.
//
// Close wakes everyone. Afterwards Send refuses at once; a sender still
// waiting for its hand-over gets false and its value is dropped; values a
// buffered channel already holds are still received, then Receive answers
// nothing.
#ifndef ZEL_BASE_CHANNEL_H_
#define ZEL_BASE_CHANNEL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is (or becomes, before the hand-over) closed.
  bool Send(T value) { return SendUntil(std::move(value), std::nullopt); }

  // As Send, but gives up after `timeout`; the value is then not sent.
  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // The next value; nothing once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front().value);
    // Values leave in ticket order, so every earlier ticket is settled.
    received_ = items_.front().ticket;
    items_.pop_front();
    changed_.notify_all();
    return value;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Unbuffered values were never handed over: their senders learn so.
    if (capacity_ == 0) items_.clear();
    changed_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    T value;
    std::uint64_t ticket;
  };

  bool SendUntil(T value, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto wait = [&](auto done) {
      if (deadline) return changed_.wait_until(lock, *deadline, done);
      changed_.wait(lock, done);
      return true;
    };
    if (capacity_ > 0) {
      if (!wait([&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
      items_.push_back({std::move(value), ++sent_});
      changed_.notify_all();
      return true;
    }
    if (closed_) return false;
    const std::uint64_t ticket = ++sent_;
    items_.push_back({std::move(value), ticket});
    changed_.notify_all();
    wait([&] { return received_ >= ticket || closed_; });
    if (received_ >= ticket) return true;
    // Timed out or closed before anyone took it: withdraw the value.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        break;
      }
    }
    return false;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  bool closed_ = false;
};

}  // namespace base

#endif  // ZEL_BASE_CHANNEL_H_
