// A bounded queue of records between the tasks that log and the one task
// of a writer. When it is full a push either waits for room or drops the
// record (and counts it), as the writer chooses.
#ifndef ZEL_LOGGER_RECORD_QUEUE_H_
#define ZEL_LOGGER_RECORD_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "logger/logger.h"

namespace logger {

class RecordQueue {
 public:
  enum class WhenFull { kWait, kDrop };

  RecordQueue(std::size_t capacity, WhenFull when_full);

  // False when the record was not queued (queue closed, or full and
  // dropping).
  bool Push(std::shared_ptr<const Record> record);

  // Takes everything queued, waiting while the queue is empty and open. An
  // empty batch means the queue is closed and drained. Call Done(n) once the
  // batch has been handled.
  std::vector<std::shared_ptr<const Record>> PopAll();
  // Takes one record (the same waiting), or nothing when closed and drained.
  std::shared_ptr<const Record> PopOne();
  void Done(std::size_t count);

  void Close();
  bool closed() const;

  // Waits until everything pushed before the call has been handled.
  bool WaitHandled(std::chrono::milliseconds timeout);

  std::uint64_t dropped() const;

 private:
  const std::size_t capacity_;
  const WhenFull when_full_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable handled_;
  std::deque<std::shared_ptr<const Record>> records_;
  bool closed_ = false;
  std::uint64_t pushed_ = 0;
  std::uint64_t handled_count_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace logger

#endif  // ZEL_LOGGER_RECORD_QUEUE_H_
