// A writer that keeps the records it is given, for tests of code that logs.
#ifndef ZEL_LOGGER_RECORDING_WRITER_H_
#define ZEL_LOGGER_RECORDING_WRITER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace logger {

class RecordingWriter : public Writer {
 public:
  void LogWrite(const std::shared_ptr<const Record>& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(*record);
  }
  void Close() override {}
  bool Flush(std::chrono::milliseconds) override { return true; }

  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The messages of the records of one level, in order.
  std::vector<std::string> Messages(Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> messages;
    for (const Record& r : records_) {
      if (r.level == level) messages.push_back(r.message);
    }
    return messages;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace logger

#endif  // ZEL_LOGGER_RECORDING_WRITER_H_
