/*
 * Hands shared records from logging threads to a single consumer through a deque guarded by one
 * mutex. Push appends, PopAll or PopOne takes from the front, and the consumer then reports with
 * Done, whose running total WaitHandled compares with the number pushed. Close refuses further
 * pushes but leaves queued records in place, so the consumer drains them before it sees an empty
 * result.
 */
#include "logger/record_queue.h"

#include <utility>

namespace logger {

// A capacity of 0 becomes 1; with 0 a waiting push could never find room and would block until
// Close.
RecordQueue::RecordQueue(std::size_t capacity, WhenFull when_full)
    : capacity_(capacity == 0 ? 1 : capacity), when_full_(when_full) {}

bool RecordQueue::Push(std::shared_ptr<const Record> record) {
  std::unique_lock lock(mu_);
  if (when_full_ == WhenFull::kWait) {
    not_full_.wait(lock, [&] { return closed_ || records_.size() < capacity_; });
  }
  if (closed_) return false;
  if (records_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  records_.push_back(std::move(record));
  ++pushed_;
  const bool was_empty = records_.size() == 1;
  lock.unlock();
  // Only the transition from empty can find the consumer asleep.
  if (was_empty) not_empty_.notify_one();
  return true;
}

std::vector<std::shared_ptr<const Record>> RecordQueue::PopAll() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !records_.empty(); });
  std::vector<std::shared_ptr<const Record>> batch(std::make_move_iterator(records_.begin()),
                                                   std::make_move_iterator(records_.end()));
  records_.clear();
  lock.unlock();
  not_full_.notify_all();
  return batch;
}

std::shared_ptr<const Record> RecordQueue::PopOne() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !records_.empty(); });
  if (records_.empty()) return nullptr;
  auto record = std::move(records_.front());
  records_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return record;
}

void RecordQueue::Done(std::size_t count) {
  {
    std::lock_guard lock(mu_);
    handled_count_ += count;
  }
  handled_.notify_all();
}

void RecordQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool RecordQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool RecordQueue::WaitHandled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The target is fixed on entry, so later pushes do not prolong the wait: with 5 pushed and 3
  // handled, Done(2) ends it even if a sixth record has arrived.
  const std::uint64_t target = pushed_;
  return handled_.wait_for(lock, timeout, [&] { return handled_count_ >= target; });
}

std::uint64_t RecordQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace logger
